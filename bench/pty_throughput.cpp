// Terminal output throughput: a program session printing N bytes of zeros
// (`head -c N /dev/zero`) through read -> Base64 -> "pty-output" into a sink
// that only counts, beside a raw loop reading the same kind of terminal into
// nothing, which is the limit the terminal layer itself sets.
//
//   bench_pty_throughput [size]      size as `head -c` takes it, default 256M
#include "fixtures/ipc_client.hpp"
#include "pty/session.hpp"
#include "pty/terminal.hpp"
#include "shell_env.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    uint64_t bytes = 0;
    double seconds = 0;
    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

Run raw_loop(const std::string& size) {
    auto pair = pty::open_pty(pty::WinSize{});
    if (!pair) {
        std::fprintf(stderr, "open: %s\n", pair.error().c_str());
        std::exit(1);
    }
    const auto start = Clock::now();
    auto child = pty::spawn_on(pair->peer.get(), pty::CommandSpec{"head", {"-c", size, "/dev/zero"}, "/", {}});
    pair->peer.reset();
    if (!child) {
        std::fprintf(stderr, "spawn: %s\n", child.error().c_str());
        std::exit(1);
    }
    Run run;
    std::array<char, pty::session::kReadChunk> buf;
    for (;;) {
        const ssize_t n = ::read(pair->master.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.bytes += static_cast<uint64_t>(n);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)(*child)->wait();
    return run;
}

// Counts the bytes behind each "pty-output" payload without decoding it.
class CountingSink : public shell::EventSink {
public:
    void emit(std::string_view event, const util::Json& payload) override {
        if (event == "pty-output") {
            const auto& data = payload["data"].get_ref<const std::string&>();
            size_t pad = 0;
            if (!data.empty() && data.back() == '=') pad = data.size() > 1 && data[data.size() - 2] == '=' ? 2 : 1;
            bytes_ += data.size() / 4 * 3 - pad;
        } else if (event == "pty-exit") {
            std::lock_guard l(mu_);
            done_ = true;
            cv_.notify_all();
        }
    }
    void wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return done_; });
    }
    uint64_t bytes() const { return bytes_; }

private:
    std::atomic<uint64_t> bytes_{0};  // one reader thread adds; read after the exit
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

Run through_events(const std::string& size) {
    testing::IpcClient client;
    client.app().state().manage(std::make_shared<pty::PtyManager>());
    auto sink = std::make_shared<CountingSink>();
    client.app().set_event_sink(sink);
    const auto start = Clock::now();
    auto r = client.invoke("pty_spawn_command", {{"sessionKey", "bench"},
                                                 {"program", "head"},
                                                 {"args", {"-c", size, "/dev/zero"}},
                                                 {"cwd", "/"}});
    if (!r.ok) {
        std::fprintf(stderr, "pty_spawn_command: %s\n", r.error.c_str());
        std::exit(1);
    }
    sink->wait();
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.bytes = sink->bytes();
    (void)client.invoke("pty_kill", {{"sessionId", r.value}});
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string size = argc > 1 ? argv[1] : "256M";
    (void)shell_env::SHELL_PATH();  // the login shell runs once, outside the timing
    const Run raw = raw_loop(size);
    const Run events = through_events(size);
    std::printf("raw pty read:              %10.1f MB/s  (%llu bytes in %.3f s)\n", raw.mb_per_s(),
                static_cast<unsigned long long>(raw.bytes), raw.seconds);
    std::printf("read+base64+pty-output:    %10.1f MB/s  (%llu bytes in %.3f s)\n", events.mb_per_s(),
                static_cast<unsigned long long>(events.bytes), events.seconds);
    std::printf("ratio events/raw:          %10.3f\n", raw.mb_per_s() > 0 ? events.mb_per_s() / raw.mb_per_s() : 0);
    return raw.bytes == events.bytes ? 0 : 2;
}
