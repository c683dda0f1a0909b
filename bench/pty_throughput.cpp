// Terminal output throughput: a program session printing N bytes of zeros
// (`head -c N /dev/zero`) through read -> Base64 -> "pty-output" into a sink
// that only counts, beside a raw loop reading the same kind of terminal into
// nothing, which is the limit the terminal layer itself sets. With a display,
// WebKitWebDriver and the program built beside this bench, a third figure:
// the same session counted by a "pty-output" listener in the real window.
//
//   bench_pty_throughput [size]      size as `head -c` takes it, default 256M
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"
#include "pty/webdriver.hpp"
#include "pty/session.hpp"
#include "pty/terminal.hpp"
#include "shell_env/shell_env.hpp"
#include "util/io.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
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
        const ssize_t n = util::retry_eintr([&] { return ::read(pair->master.get(), buf.data(), buf.size()); });
        if (n <= 0) break;
        run.bytes += static_cast<uint64_t>(n);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)(*child)->wait();
    return run;
}

// Counts the bytes behind each "pty-output" payload without decoding it.
class CountingSink : public runtime::EventSink {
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

// In the page: count the bytes behind each "pty-output" until "pty-exit".
constexpr const char* kWindowScript = R"(
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
const counts = new Map();
(async () => {
  await v.listen('pty-output', (e) => {
    const d = e.payload.data;
    const pad = d.endsWith('==') ? 2 : d.endsWith('=') ? 1 : 0;
    counts.set(e.payload.sessionId, (counts.get(e.payload.sessionId) || 0) + d.length / 4 * 3 - pad);
  });
  const exited = new Promise((resolve) => { v.listen('pty-exit', (e) => resolve(e.payload.sessionId)); });
  const t0 = performance.now();
  const id = await v.invoke('pty_spawn_command',
      {sessionKey: 'bench', program: 'head', args: ['-c', SIZE, '/dev/zero'], cwd: '/'});
  await exited;
  const seconds = (performance.now() - t0) / 1000;
  await v.invoke('pty_kill', {sessionId: id});
  done({bytes: counts.get(id) || 0, seconds});
})().catch((e) => done({error: String(e)}));
)";

std::optional<Run> into_window(const std::string& size) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    exe[n] = 0;
    const std::string binary = std::filesystem::path(exe).parent_path().parent_path() / "vantorel";
    if (::access(binary.c_str(), X_OK) != 0) return std::nullopt;
    testing::TempDir home;
    auto env = sys::current_env();
    env["HOME"] = home.str();
    auto driver = testing::webdriver::launch(env);
    if (!driver) return std::nullopt;
    auto started = driver->start(binary);
    if (!started || !(*started)["value"].contains("sessionId")) return std::nullopt;
    std::string script = kWindowScript;
    script.replace(script.find("SIZE"), 4, util::Json(size).dump());
    const auto result = driver->async_script(script, std::chrono::minutes(10));
    if (!result.is_object() || !result.contains("bytes")) {
        std::fprintf(stderr, "window: %s\n", result.dump().c_str());
        return std::nullopt;
    }
    return Run{result["bytes"].get<uint64_t>(), result["seconds"].get<double>()};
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
    if (auto window = into_window(size)) {
        std::printf("into the window listener:  %10.1f MB/s  (%llu bytes in %.3f s)\n", window->mb_per_s(),
                    static_cast<unsigned long long>(window->bytes), window->seconds);
        std::printf("ratio window/raw:          %10.3f\n", raw.mb_per_s() > 0 ? window->mb_per_s() / raw.mb_per_s() : 0);
    } else {
        std::printf("into the window listener:  not measured (needs a display, WebKitWebDriver and the program)\n");
    }
    return raw.bytes == events.bytes ? 0 : 2;
}
