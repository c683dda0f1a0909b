// Dev-server output throughput: one million 80-byte lines from `cat`
// through a pipe,
// - floor: the pipe read into nothing but a count of line feeds;
// - reader: the dev-server reader (line splitting, UTF-8 check, ready-port
//   search until found, one "dev-server-event" per line) into a sink that
//   writes each event's JSON text and counts it, with error monitoring off
//   and on (one line in a hundred is an error line that is captured).
//
// The three take turns over the rounds; each prints its median (min-max)
// and the load average is printed beside them.
//
//   bench_devserver_lines [lines] [rounds]      default 1000000 5
#include "fixtures/temp_dir.hpp"
#include "processes/reader.hpp"
#include "processes/server.hpp"
#include "sys/process.hpp"
#include "rounds.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLineBytes = 80;

class CountingSink : public runtime::EventSink {
public:
    void emit(std::string_view, const util::Json& payload) override {
        bytes += util::dump(payload).size();
        events += 1;
    }
    // Text the reader wrote itself goes on as it is, as the window's own hub takes it.
    void emit_text(std::string_view, std::string payload_json) override {
        bytes += payload_json.size();
        events += 1;
    }
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> bytes{0};
};

std::string make_input(const testing::TempDir& dir, uint64_t lines) {
    std::string text;
    text.reserve(lines * kLineBytes);
    for (uint64_t i = 0; i < lines; ++i) {
        std::string line = i % 100 == 7 ? fmt::format("[12:{:02}:{:02}] Error: request {} failed at 0x{:x}", i / 60 % 60, i % 60, i, i)
                                        : fmt::format("  GET /assets/chunk-{:08}.js 200 in {} ms - compiled module graph", i, i % 97);
        line.resize(kLineBytes - 1, ' ');
        text += line;
        text += '\n';
    }
    const auto path = dir / "lines.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

sys::Child cat(const std::string& path) {
    sys::SpawnOptions opts;
    opts.program = "cat";
    opts.args = {path};
    opts.err = sys::Stdio::Null;
    auto child = sys::spawn(opts);
    if (!child) {
        std::fprintf(stderr, "cat: %s\n", child.error().c_str());
        std::exit(1);
    }
    return std::move(*child);
}

double floor_run(const std::string& path, uint64_t& lines) {
    const auto start = Clock::now();
    sys::Child child = cat(path);
    std::vector<char> buf(processes::server::kReadBuffer);
    lines = 0;
    for (;;) {
        const ssize_t n = util::retry_eintr([&] { return ::read(child.stdout_pipe().get(), buf.data(), buf.size()); });
        if (n <= 0) break;
        for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p))); ++p)
            ++lines;
    }
    (void)child.wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double reader_run(const std::string& path, bool monitoring, uint64_t& lines, uint64_t& errors) {
    auto app = std::make_shared<runtime::App>(1);
    auto sink = std::make_shared<CountingSink>();
    app->set_event_sink(sink);
    processes::server::DevServerProcesses table;
    table.error_monitoring->store(monitoring);
    processes::server::LineHandler handler(app, "bench", 1, table.error_buffers, table.error_monitoring);
    const auto start = Clock::now();
    sys::Child child = cat(path);
    lines = 0;
    processes::server::read_lines(child.stdout_pipe(), [&](std::string_view line) {
        ++lines;
        handler(line);
    });
    (void)child.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    errors = sink->events.load() - lines;
    app->set_event_sink(nullptr);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::stoull(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : bench::rounds(5);
    testing::TempDir dir;
    const std::string path = make_input(dir, n);
    uint64_t lines = 0, errors = 0;
    // The three take turns round by round: a machine others load slows all alike.
    bench::Samples floor_rate, off_rate, on_rate;
    for (int r = 0; r < rounds; ++r) {
        const double floor_s = floor_run(path, lines);
        floor_rate.add(lines / floor_s / 1000);
        const double off_s = reader_run(path, false, lines, errors);
        off_rate.add(lines / off_s / 1000);
        const double on_s = reader_run(path, true, lines, errors);
        on_rate.add(lines / on_s / 1000);
    }
    std::printf("%llu lines of %zu bytes, %d rounds; thousand lines/s, median (min-max)\n",
                static_cast<unsigned long long>(lines), kLineBytes, rounds);
    std::printf("%-28s %s\n", "cat | pipe (floor)", floor_rate.text("%.0f").c_str());
    std::printf("%-28s %s  floor/reader %.1fx\n", "reader, monitoring off", off_rate.text("%.0f").c_str(),
                floor_rate.median() / off_rate.median());
    std::printf("%-28s %s  floor/reader %.1fx  (%llu error events)\n", "reader, monitoring on",
                on_rate.text("%.0f").c_str(), floor_rate.median() / on_rate.median(),
                static_cast<unsigned long long>(errors));
    std::printf("load average: %s\n", bench::load_average().c_str());
    return 0;
}
