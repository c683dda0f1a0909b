// Terminal output throughput, from the terminal to xterm.js:
// - raw: a loop reading a terminal that `head -c N /dev/zero` writes, into
//   nothing: the limit the terminal layer itself sets;
// - events: the same program as a session, its output through the product's
//   own event hub (Base64, JSON text, queue, wake, back-pressure) drained as
//   the window layer and the page drain it, on two threads (one batch text
//   per turn; each payload's bytes counted);
// - with a display, WebKitWebDriver and the program built beside this bench,
//   in the real window once its terminal panel is up: a "pty-output"
//   listener that only counts (the delivery), the terminal panel's own path
//   (`head -c N /dev/zero | tr '\0' x` in its shell: the terminal stream, xterm.js write,
//   back-pressure) and, as its floor, xterm.js in the same page writing the
//   same bytes in chunks of the same size with no core in between (the
//   panel and its floor turn about in rounds of their own, each timed from
//   its first write's callback to its last);
//   the panel at 16 and 64 MB beside its floor, each followed by one run of
//   a file of text whose every byte is checked (the sum of what xterm.js
//   got against the file's); one and SESSIONS programs at once through the
//   page's terminal stream into terminals of their own (xterm.js through
//   the panel's writer; the first in view and the others hidden, as the
//   terminal tabs keep those not chosen; BENCH_SHOWN=16 all in view, in a
//   grid; BENCH_SINK=count: sinks that only count), beside the raw readers,
//   turn about, the load printed per round: the scaling of each and the
//   page's share of raw;
//   then Ctrl+C typed into the panel while its shell runs `yes`: the time
//   until the prompt is back, beside xterm.js alone writing the flood's
//   bytes that were still drawn after the Ctrl+C (what was queued).
//
// Raw and events, one session and SESSIONS at once (each writing `size`),
// run turn about in interleaved rounds and print median (min–max) with the
// ratios; the window figures come after them.
//
//   bench_pty_throughput [size] [sessions]   size as `head -c` takes it,
//                                            default 64M; 16; BENCH_ROUNDS=5
//   BENCH_PART=scaling  only the sessions through the page beside the raw readers
//   BENCH_FLOOD=text    each session prints lines of text (`yes | head -c`),
//                       not zeros, on both sides
#include "fixtures/ipc_client.hpp"
#include "bridge/protocol.hpp"
#include "fixtures/temp_dir.hpp"
#include "rounds.hpp"
#include "pty/webdriver.hpp"
#include "pty/session.hpp"
#include "pty/terminal.hpp"
#include "shell/events.hpp"
#include "shell/terminal_stream.hpp"
#include "shell_env/shell_env.hpp"
#include "util/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    uint64_t bytes = 0;
    double seconds = 0;
    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// What each session runs, raw and through the page alike: `size` zeros, or
// with BENCH_FLOOD=text as many bytes of lines of text.
pty::CommandSpec flood(const std::string& size) {
    const char* kind = std::getenv("BENCH_FLOOD");
    if (kind && std::string_view(kind) == "text")
        // Lines end as a terminal's do, with no output processing, so the
        // bytes shown are the bytes printed.
        return {"/bin/sh",
                {"-c", "stty -opost; yes \"$(printf 'the quick brown fox jumps over the lazy dog 0123456789\\r')\" | head -c " + size},
                "/",
                {}};
    return {"head", {"-c", size, "/dev/zero"}, "/", {}};
}

// One terminal read into nothing until its writer is done.
uint64_t read_one(const std::string& size) {
    auto pair = pty::open_pty(pty::WinSize{});
    if (!pair) {
        std::fprintf(stderr, "open: %s\n", pair.error().c_str());
        std::exit(1);
    }
    auto child = pty::spawn_on(pair->peer.get(), flood(size));
    pair->peer.reset();
    if (!child) {
        std::fprintf(stderr, "spawn: %s\n", child.error().c_str());
        std::exit(1);
    }
    uint64_t bytes = 0;
    std::array<char, pty::session::kReadChunk> buf;
    for (;;) {
        const ssize_t n = util::retry_eintr([&] { return ::read(pair->master.get(), buf.data(), buf.size()); });
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
    }
    (void)(*child)->wait();
    return bytes;
}

// `sessions` raw readers at once, each on its own thread: their total.
Run raw_loop(const std::string& size, int sessions) {
    const auto start = Clock::now();
    std::vector<uint64_t> bytes(static_cast<size_t>(sessions));
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) threads.emplace_back([&, i] { bytes[static_cast<size_t>(i)] = read_one(size); });
    for (auto& t : threads) t.join();
    Run run;
    for (uint64_t b : bytes) run.bytes += b;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

// The product's own event path: the hub the window layer drains (JSON text,
// queue, wake, back-pressure), drained as the product drains it, by two
// threads: the window thread's stand-in takes each turn's batch text and
// hands it on; the page's stand-in reads each batch and counts the bytes
// behind each payload from its Base64 length (as the window listener
// does), at about the cost of the page's own JSON.parse rather than of a
// full parse and decode here. Dropping a handled batch's charges settles
// them, as the page's answer does.
class Drain {
public:
    Drain(std::shared_ptr<shell::EventHub> hub, int sessions) : hub_(std::move(hub)), left_(sessions) {
        hub_->set_wake([this] {
            std::lock_guard l(mu_);
            woken_ = true;
            cv_.notify_all();
        });
        window_ = std::thread([this] { take(); });
        page_ = std::thread([this] { read(); });
    }
    ~Drain() {
        if (window_.joinable()) window_.join();
        if (page_.joinable()) page_.join();
    }
    // Once every "pty-exit" came: the bytes behind every "pty-output".
    uint64_t wait() {
        page_.join();
        window_.join();
        return bytes_;
    }

private:
    void take() {
        for (;;) {
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return woken_ || finished_; });
                if (finished_) return;
                woken_ = false;
            }
            auto batch = hub_->take_batch();
            std::lock_guard l(mu_);
            batches_.push_back(std::move(batch));
            cv_.notify_all();
        }
    }

    void read() {
        for (;;) {
            std::vector<shell::EventBatch> todo;
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return !batches_.empty(); });
                todo.swap(batches_);
            }
            for (const auto& batch : todo) count(batch.text);
            todo.clear();  // settles their charges
            if (left_ <= 0) {
                std::lock_guard l(mu_);
                finished_ = true;
                cv_.notify_all();
                return;
            }
        }
    }

    // Base64 holds no quote, so each payload's text ends at the next one.
    void count(std::string_view text) {
        static constexpr std::string_view kData = "\"data\":\"", kExit = "[\"pty-exit\",";
        for (std::size_t at = 0; (at = text.find('[', at)) != std::string_view::npos; ++at) {
            if (text.substr(at, kExit.size()) == kExit) {
                --left_;
                continue;
            }
            if (!text.substr(at).starts_with("[\"pty-output\",")) continue;
            const std::size_t data = text.find(kData, at);
            if (data == std::string_view::npos) return;
            const std::size_t begin = data + kData.size();
            const std::size_t end = text.find('"', begin);
            if (end == std::string_view::npos) return;
            const std::string_view b64 = text.substr(begin, end - begin);
            const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
            bytes_ += b64.size() / 4 * 3 - pad;
            at = end;
        }
    }

    std::shared_ptr<shell::EventHub> hub_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool finished_ = false;
    std::vector<shell::EventBatch> batches_;
    int left_;
    uint64_t bytes_ = 0;
    std::thread window_;
    std::thread page_;
};

Run through_events(const std::string& size, int sessions) {
    testing::IpcClient client;
    client.app().state().manage(std::make_shared<pty::PtyManager>());
    auto hub = std::make_shared<shell::EventHub>();
    hub->listen("pty-output");
    hub->listen("pty-exit");
    client.app().set_event_sink(hub);
    Drain drain(hub, sessions);
    const auto start = Clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
        auto r = client.invoke("pty_spawn_command", {{"sessionKey", "bench-" + std::to_string(i)},
                                                     {"program", "head"},
                                                     {"args", {"-c", size, "/dev/zero"}},
                                                     {"cwd", "/"}});
        if (!r.ok) {
            std::fprintf(stderr, "pty_spawn_command: %s\n", r.error.c_str());
            std::exit(1);
        }
        ids.push_back(r.value.get<std::string>());
    }
    Run run;
    run.bytes = drain.wait();
    hub->clear_listeners();
    hub->set_wake(nullptr);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& id : ids) (void)client.invoke("pty_kill", {{"sessionId", id}});
    return run;
}

// In the page, once its terminal panel shows a prompt; the panel is on a
// project's Folder tools tab: "/" becomes a project once and the page is
// reloaded onto that tab.
constexpr const char* kReadyScript = R"js(
const p = window.__vantorelTerminalPanel;
if (!p && window.__vantorel && !location.hash.startsWith('#project=') && !window.__benchOpening) {
  window.__benchOpening = true;
  const v = window.__vantorel, db = 'sqlite:vantorel.db';
  v.invoke('plugin:sql|load', {db})
    .then(() => v.invoke('plugin:sql|execute', {db, values: ['/'], query:
      "INSERT OR IGNORE INTO projects (id, name, path, created_at, updated_at) VALUES ('bench', 'bench', $1, 0, 0)"}))
    .then(() => { location.hash = '#project=bench&tab=folder-tools'; location.reload(); });
}
return document.readyState === 'complete' && !!window.__vantorel && !!p && p.shown() > 0;
)js";

// A listener that counts the bytes behind each "pty-output" until "pty-exit".
constexpr const char* kListenerScript = R"(
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
const counts = new Map();
(async () => {
  const off = await v.listen('pty-output', (e) => {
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
  await off();
  await v.invoke('pty_kill', {sessionId: id});
  done({bytes: counts.get(id) || 0, seconds});
})().catch((e) => done({error: String(e)}));
)";

// What the panel's scripts begin with: the panel, and a wait until its
// terminal has written nothing for a while.
constexpr const char* kPanelPrelude = R"(
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
const p = window.__vantorelTerminalPanel;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const still = async () => { for (let last = -1; last !== p.shown(); await sleep(300)) last = p.shown(); return p.shown(); };
)";

// The panel's shell prints BYTES of 'x' (no echo, so only its output
// counts); timed from the callback of the terminal's first write of them to
// that of the write that completed them, as the floor is, so neither the
// shell's start of its programs nor the first chunk's parse counts on one
// side only. The answer holds the size its writes had on average.
const std::string kPanelScript = std::string(kPanelPrelude) + R"(
(async () => {
  const [id] = await v.invoke('pty_list_sessions');
  await v.invoke('pty_write', {sessionId: id, data: "stty -echo; clear\n"});
  const base = await still();
  const writes = p.writes();
  const first = p.when(base + 1), last = p.when(base + BYTES);
  await v.invoke('pty_write', {sessionId: id, data: "head -c " + BYTES + " /dev/zero | tr '\\0' x\n"});
  const [a, b] = await Promise.all([first, last]);
  const chunks = p.writes() - writes;
  await still();
  done({bytes: p.shown() - base, timed: b.shown - a.shown, panel: (b.time - a.time) / 1000,
        chunk: Math.max(1, Math.round(BYTES / Math.max(1, chunks)))});
})().catch((e) => done({error: String(e)}));
)";

// Every byte checked: the panel's shell prints FILE unchanged (no output
// processing), and the sum of the next BYTES bytes xterm.js wrote is the
// answer, to compare with the file's own.
const std::string kCheckScript = std::string(kPanelPrelude) + R"(
(async () => {
  const [id] = await v.invoke('pty_list_sessions');
  await v.invoke('pty_write', {sessionId: id, data: "stty -echo -opost; clear\n"});
  await still();
  p.check(BYTES);
  await v.invoke('pty_write', {sessionId: id, data: "cat FILE; stty opost; clear\n"});
  const t0 = performance.now();
  while (p.checked().bytes < BYTES && performance.now() - t0 < 120000) await sleep(20);
  await still();
  done(p.checked());
})().catch((e) => done({error: String(e)}));
)";

// SESSIONS terminals of their own in the page, the first SHOWN in view and
// the rest hidden, as the terminal tabs keep those not chosen: `mount(id)`
// gives one's view, its written bytes counted in `counts`.
constexpr const char* kViewsPrelude = R"(
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
const s = window.__vantorelTerminalStream;
const counts = new Map();
const grid = document.createElement('div');
const side = SHOWN > 1 ? 4 : 1;
grid.style.cssText = 'position:fixed;inset:0;z-index:10000;background:#000;display:grid;overflow:hidden;' +
    `grid-template-columns:repeat(${side},1fr);grid-auto-rows:${100 / side}vh`;
document.body.append(grid);
const views = [];
const mount = (id) => {
  counts.set(id, 0);
  const host = document.createElement('div');
  host.style.cssText = 'position:relative;overflow:hidden';
  host.hidden = views.length >= SHOWN;
  grid.append(host);
  const view = window.__vantorelMountTerminal(host, (n) => counts.set(id, counts.get(id) + n));
  views.push(view);
  return view;
};
const finish = (seconds) => {
  for (const view of views) view.dispose();
  grid.remove();
  let bytes = 0;
  for (const n of counts.values()) bytes += n;
  done({bytes, seconds});
};
)";

// SESSIONS programs at once through the page's terminal stream, each
// running PROGRAM ARGS, each shown in a terminal of its own (XTERM; else
// read by sinks that only count, acknowledged as a terminal's are): their
// bytes in total (what xterm.js wrote) and the seconds from the first spawn
// to the last byte shown.
const std::string kStreamScript = std::string(kViewsPrelude) + R"(
(async () => {
  await s.ready();
  const release = s.expect();
  let ended = 0;
  const t0 = performance.now();
  const ids = await Promise.all(Array.from({length: SESSIONS}, (_, i) => v.invoke('pty_spawn_command',
      {sessionKey: 'bench-' + i, program: PROGRAM, args: ARGS, cwd: '/'})));
  await new Promise((resolve) => {
    const last = () => { if (++ended === ids.length) resolve(); };
    for (const id of ids) {
      if (XTERM) {
        const view = mount(id);
        // Written in order: the empty write's promise settles after the last byte's.
        s.claim(id, {output: (b) => view.writer.write(b), end: () => view.writer.write(new Uint8Array(0)).then(last)});
      } else {
        counts.set(id, 0);
        s.claim(id, {output: (b) => { counts.set(id, counts.get(id) + b.length); }, end: last});
      }
    }
    release();
  });
  const seconds = (performance.now() - t0) / 1000;
  for (const id of ids) await v.invoke('pty_kill', {sessionId: id});
  finish(seconds);
})().catch((e) => done({error: String(e)}));
)";

// The page's own floor: the same terminals written BYTES each with no core
// in between, through the same writer in pieces of PIECE bytes of what the
// flood prints (TEXT: its lines as the terminal gives them, else zeros), at
// most the core's high-water mark unwritten per terminal, turn about.
const std::string kViewsAloneScript = std::string(kViewsPrelude) + R"(
(async () => {
  const line = new TextEncoder().encode('the quick brown fox jumps over the lazy dog 0123456789\r\n');
  const piece = new Uint8Array(PIECE);
  if (TEXT) for (let i = 0; i < PIECE; i++) piece[i] = line[i % line.length];
  const t0 = performance.now();
  await Promise.all(Array.from({length: SESSIONS}, (_, i) => new Promise((resolve) => {
    const view = mount('alone-' + i);
    let given = 0, written = 0;
    const more = () => {
      while (given < BYTES && given - written < HIGH) {
        const n = Math.min(PIECE, BYTES - given);
        given += n;
        view.writer.write(piece.subarray(0, n)).then(() => {
          written += n;
          if (written === BYTES) resolve(); else more();
        });
      }
    };
    more();
  })));
  finish((performance.now() - t0) / 1000);
})().catch((e) => done({error: String(e)}));
)";

// The floor: xterm.js of the same panel writing as many 'x' in chunks of
// CHUNK bytes (the panel's), at most the panel writer's limit unacknowledged;
// timed from its first write's callback to its last, as the panel is. It
// first clears the screen and scrollback as the panel's `clear` does: a
// terminal whose scrollback is still filling writes its first 10,000 lines
// at a fraction of the rate of one that recycles them, and the panel's run
// always starts with an empty one.
constexpr const char* kFloorScript = R"(
const done = arguments[arguments.length - 1];
const term = window.__vantorelTerminalPanel.terminal;
(async () => {
  const chunk = CHUNK;
  const data = new Uint8Array(chunk).fill(0x78);
  await new Promise((resolve) => term.write('\x1b[H\x1b[2J\x1b[3J', resolve));
  const limit = 4 << 20;
  let t1 = 0, firstBytes = 0;
  await new Promise((resolve) => {
    let given = 0, acked = 0;
    const pump = () => {
      while (given < BYTES && given - acked + chunk <= limit) {
        const n = Math.min(chunk, BYTES - given);
        given += n;
        term.write(n === chunk ? data : data.subarray(0, n), () => {
          acked += n;
          if (!t1) { t1 = performance.now(); firstBytes = acked; }
          if (acked >= BYTES) resolve(); else pump();
        });
      }
    };
    pump();
  });
  done({floor: (performance.now() - t1) / 1000, timed: BYTES - firstBytes});
})().catch((e) => done({error: String(e)}));
)";

// Ctrl+C typed into the panel (its own input path) two seconds into `yes`;
// the time until the prompt is back and the bytes drawn meanwhile; then
// xterm.js alone writing as many bytes of the same lines in one write.
constexpr const char* kInterruptScript = R"(
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
const p = window.__vantorelTerminalPanel;
const term = p.terminal;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const promptLast = () => {
  const b = term.buffer.active;
  for (let i = b.length - 1; i >= 0; i--) {
    const t = b.getLine(i).translateToString(true).trim();
    if (t) return t === '$' || t === '#';
  }
  return false;
};
(async () => {
  const [id] = await v.invoke('pty_list_sessions');
  await v.invoke('pty_write', {sessionId: id, data: 'clear; yes\n'});
  await sleep(2000);
  const base = p.shown();
  const t0 = performance.now();
  term.input('\x03', true);
  while (!promptLast()) await sleep(5);
  const ours = (performance.now() - t0) / 1000;
  const after = p.shown() - base;
  const data = new TextEncoder().encode('y\r\n'.repeat(Math.ceil(after / 3) + 1)).subarray(0, after);
  const t1 = performance.now();
  await new Promise((r) => term.write(data, r));
  done({ours, after, floor: (performance.now() - t1) / 1000});
})().catch((e) => done({error: String(e)}));
)";

// The panel at one size beside xterm.js alone, and every byte checked.
struct PanelRuns {
    uint64_t total = 0;
    // MB/s of the panel and of xterm.js alone, round by round.
    bench::Samples panel;
    bench::Samples floor;
    bench::Samples ratio;
    bool same = true;  // every panel run showed every byte
    uint64_t chunk = 0;
    // The checked run: the file's sum, and the bytes and sum xterm.js got.
    uint32_t want = 0;
    uint32_t got = 0;
    uint64_t got_bytes = 0;
    bool checked() const { return got_bytes == total && got == want; }
};

struct WindowRuns {
    Run listener;
    std::vector<PanelRuns> panels;
    // MB/s in total: the raw readers and the page's stream, turn about.
    bench::Samples raw1, raw_n, page1, page_n;
    // xterm.js alone in the same page, the same terminals and bytes.
    bench::Samples alone1, alone_n;
    bool stream_same = true;
    // Ctrl+C in a flood: seconds to the prompt, bytes drawn meanwhile, and
    // xterm.js alone writing those bytes.
    double interrupt = -1;
    uint64_t interrupt_bytes = 0;
    double interrupt_floor = -1;
};

uint64_t parse_size(const std::string& size) {
    uint64_t n = std::stoull(size);
    switch (size.back()) {
        case 'K': return n << 10;
        case 'M': return n << 20;
        case 'G': return n << 30;
        default: return n;
    }
}

uint32_t fnv1a(std::string_view bytes) {
    uint32_t sum = 0x811c9dc5u;
    for (unsigned char c : bytes) sum = (sum ^ c) * 0x01000193u;
    return sum;
}

// `size` bytes of text a terminal shows as it is: printable ASCII, line
// feeds and UTF-8 of two, three and four bytes, in a seeded order.
std::string checked_text(uint64_t size) {
    static constexpr std::string_view kWide[] = {"\n", "\u00e9", "\u65e5", "\U0001F642"};
    std::string out;
    out.reserve(size + 4);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    while (out.size() < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const unsigned pick = static_cast<unsigned>(state >> 33);
        if (pick % 16 < 4) out += kWide[pick % 16];
        else out += static_cast<char>(0x20 + pick % 95);
    }
    out.resize(size);
    return out;
}

std::optional<WindowRuns> into_window(const std::string& size, int many, int rounds, bool only_scaling) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    exe[n] = 0;
    const std::string binary = std::filesystem::path(exe).parent_path().parent_path() / "vantorel";
    if (::access(binary.c_str(), X_OK) != 0) return std::nullopt;
    testing::TempDir home;
    auto env = sys::current_env();
    env["HOME"] = home.str();
    env["SHELL"] = "/bin/sh";
    auto driver = testing::webdriver::launch(env);
    if (!driver) return std::nullopt;
    auto started = driver->start(binary);
    if (!started || !(*started)["value"].contains("sessionId")) return std::nullopt;
    // Measured only once the page and its terminal are up.
    if (!testing::webdriver::eventually([&] { return driver->call(testing::webdriver::http::verb::post, "/execute/sync",
                                                                  {{"script", kReadyScript}, {"args", util::Json::array()}})
                                                         .value_or(util::Json())["value"] == true; },
                                        std::chrono::seconds(60))) {
        std::fprintf(stderr, "window: the terminal panel did not come up\n");
        return std::nullopt;
    }
    WindowRuns runs;
    auto filled = [](std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values)
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
                text.replace(at, name.size(), value);
                at += value.size();
            }
        return text;
    };
    util::Json result;
    if (!only_scaling) {
            result = driver->async_script(filled(kListenerScript, {{"SIZE", util::Json(size).dump()}}), std::chrono::minutes(10));
            if (!result.is_object() || !result.contains("bytes")) {
                std::fprintf(stderr, "window: %s\n", result.dump().c_str());
                return std::nullopt;
            }
            runs.listener = Run{result["bytes"].get<uint64_t>(), result["seconds"].get<double>()};
    }

    // Sessions through the page's stream beside the raw readers, turn about.
    const uint64_t one = parse_size(size);
    const pty::CommandSpec program = flood(size);
    const char* sink = std::getenv("BENCH_SINK");
    const bool xterm = !(sink && std::string_view(sink) == "count");
    const char* shown = std::getenv("BENCH_SHOWN");
    auto through_page = [&](int sessions) -> std::optional<double> {
        auto r = driver->async_script(filled(kStreamScript, {{"SESSIONS", std::to_string(sessions)},
                                                             {"PROGRAM", util::Json(program.program).dump()},
                                                             {"ARGS", util::Json(program.args).dump()},
                                                             {"XTERM", xterm ? "true" : "false"},
                                                             {"SHOWN", shown ? std::to_string(std::atoi(shown)) : "1"}}),
                                      std::chrono::minutes(10));
        if (!r.is_object() || !r.contains("seconds")) {
            std::fprintf(stderr, "window stream: %s\n", r.dump().c_str());
            return std::nullopt;
        }
        const Run run{r["bytes"].get<uint64_t>(), r["seconds"].get<double>()};
        runs.stream_same = runs.stream_same && run.bytes == one * static_cast<uint64_t>(sessions);
        return run.mb_per_s();
    };
    const char* text = std::getenv("BENCH_FLOOD");
    auto alone = [&](int sessions, bench::Samples& into) {
        if (!xterm) return true;
        auto r = driver->async_script(
            filled(kViewsAloneScript, {{"SESSIONS", std::to_string(sessions)},
                                       {"BYTES", std::to_string(one)},
                                       {"PIECE", std::to_string(std::size_t{64} << 10)},
                                       {"HIGH", std::to_string(shell::kStreamHighWater)},
                                       {"TEXT", text && std::string_view(text) == "text" ? "true" : "false"},
                                       {"SHOWN", shown ? std::to_string(std::atoi(shown)) : "1"}}),
            std::chrono::minutes(10));
        if (!r.is_object() || !r.contains("seconds")) {
            std::fprintf(stderr, "window xterm.js alone: %s\n", r.dump().c_str());
            return false;
        }
        into.add(Run{r["bytes"].get<uint64_t>(), r["seconds"].get<double>()}.mb_per_s());
        return true;
    };
    for (int round = 0; round < rounds; ++round) {
        std::optional<double> page1, page_n;
        if (round % 2 == 0) {
            runs.raw1.add(raw_loop(size, 1).mb_per_s());
            page1 = through_page(1);
            runs.raw_n.add(raw_loop(size, many).mb_per_s());
            page_n = through_page(many);
        } else {
            page_n = through_page(many);
            runs.raw_n.add(raw_loop(size, many).mb_per_s());
            page1 = through_page(1);
            runs.raw1.add(raw_loop(size, 1).mb_per_s());
        }
        if (!page1 || !page_n) return runs;
        runs.page1.add(*page1);
        runs.page_n.add(*page_n);
        if (!alone(1, runs.alone1) || !alone(many, runs.alone_n)) return runs;
        std::printf("round %d: raw %.1f / %.1f, page %.1f / %.1f", round + 1, runs.raw1.values.back(),
                    runs.raw_n.values.back(), *page1, *page_n);
        if (xterm) std::printf(", xterm.js alone %.1f / %.1f", runs.alone1.values.back(), runs.alone_n.values.back());
        std::printf(" MB/s at 1 / %d; load %s\n", many, bench::load_average().c_str());
        std::fflush(stdout);
    }
    if (only_scaling) return runs;

    // The panel and its floor turn about, each first every other round.
    for (const uint64_t total : {uint64_t{16} << 20, uint64_t{64} << 20}) {
        PanelRuns at;
        at.total = total;
        const std::string bytes = std::to_string(total);
        auto panel = [&]() -> std::optional<double> {
            auto r = driver->async_script(filled(kPanelScript, {{"BYTES", bytes}}), std::chrono::minutes(10));
            if (!r.is_object() || !r.contains("panel")) {
                std::fprintf(stderr, "window panel: %s\n", r.dump().c_str());
                return std::nullopt;
            }
            // The shell's prompt comes after the bytes; the checked run sums every byte.
            at.same = at.same && r["bytes"].get<uint64_t>() >= total;
            if (at.chunk == 0) at.chunk = r["chunk"].get<uint64_t>();
            return Run{r["timed"].get<uint64_t>(), r["panel"].get<double>()}.mb_per_s();
        };
        auto floor = [&]() -> std::optional<double> {
            auto r = driver->async_script(filled(kFloorScript, {{"BYTES", bytes}, {"CHUNK", std::to_string(at.chunk)}}),
                                          std::chrono::minutes(10));
            if (!r.is_object() || !r.contains("floor")) {
                std::fprintf(stderr, "window floor: %s\n", r.dump().c_str());
                return std::nullopt;
            }
            return Run{r["timed"].get<uint64_t>(), r["floor"].get<double>()}.mb_per_s();
        };
        // The panel goes first once, so the floor writes the panel's chunks.
        if (!panel()) return runs;
        for (int round = 0; round < rounds; ++round) {
            std::optional<double> ours, alone;
            if (round % 2 == 0) {
                ours = panel();
                alone = ours ? floor() : std::nullopt;
            } else {
                alone = floor();
                ours = alone ? panel() : std::nullopt;
            }
            if (!ours || !alone) return runs;
            at.panel.add(*ours);
            at.floor.add(*alone);
            at.ratio.add(*ours / *alone);
        }
        const std::string text = checked_text(total);
        const std::string file = home.str() + "/checked-" + bytes;
        {
            std::ofstream out(file, std::ios::binary);
            out << text;
            if (!out) return runs;
        }
        at.want = fnv1a(text);
        auto r = driver->async_script(filled(kCheckScript, {{"BYTES", bytes}, {"FILE", file}}), std::chrono::minutes(5));
        if (r.is_object() && r.contains("sum")) {
            at.got = r["sum"].get<uint32_t>();
            at.got_bytes = r["bytes"].get<uint64_t>();
        } else {
            std::fprintf(stderr, "window check: %s\n", r.dump().c_str());
        }
        runs.panels.push_back(std::move(at));
    }

    result = driver->async_script(kInterruptScript, std::chrono::minutes(2));
    if (!result.is_object() || !result.contains("ours")) {
        std::fprintf(stderr, "window interrupt: %s\n", result.dump().c_str());
        return runs;
    }
    runs.interrupt = result["ours"].get<double>();
    runs.interrupt_bytes = result["after"].get<uint64_t>();
    runs.interrupt_floor = result["floor"].get<double>();
    return runs;
}

void print(const char* what, const Run& run) {
    std::printf("%-30s %10.1f MB/s  (%llu bytes in %.3f s)\n", what, run.mb_per_s(),
                static_cast<unsigned long long>(run.bytes), run.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string size = argc > 1 ? argv[1] : "64M";
    const int many = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
    const int rounds = bench::rounds(5);
    (void)shell_env::SHELL_PATH();  // the login shell runs once, outside the timing
    const char* part = std::getenv("BENCH_PART");
    const bool only_scaling = part && std::string_view(part) == "scaling";
    std::printf("load average before: %s\n", bench::load_average().c_str());
    bench::Samples raw1, events1, raw_n, events_n;
    bool same = true;
    auto add = [&](bench::Samples& into, const Run& run, uint64_t want) {
        into.add(run.mb_per_s());
        same = same && run.bytes == want;
    };
    const uint64_t one = parse_size(size);
    for (int round = 0; !only_scaling && round < rounds; ++round) {
        // Turn about, each side first every other round.
        if (round % 2 == 0) {
            add(raw1, raw_loop(size, 1), one);
            add(events1, through_events(size, 1), one);
            add(raw_n, raw_loop(size, many), one * many);
            add(events_n, through_events(size, many), one * many);
        } else {
            add(events_n, through_events(size, many), one * many);
            add(raw_n, raw_loop(size, many), one * many);
            add(events1, through_events(size, 1), one);
            add(raw1, raw_loop(size, 1), one);
        }
    }
    if (!only_scaling) {
    std::printf("%d rounds, %s per session, MB/s in total\n", rounds, size.c_str());
    std::printf("%-34s %s\n", "raw pty read, 1 session:", raw1.text("%.1f").c_str());
    std::printf("%-34s %s\n", "through events, 1 session:", events1.text("%.1f").c_str());
    std::printf("%-34s %s\n", ("raw pty read, " + std::to_string(many) + " sessions:").c_str(), raw_n.text("%.1f").c_str());
    std::printf("%-34s %s\n", ("through events, " + std::to_string(many) + " sessions:").c_str(), events_n.text("%.1f").c_str());
    std::printf("%-34s %.3f\n", "ratio events/raw, 1 session:", events1.median() / raw1.median());
    std::printf("%-34s %.3f\n", "ratio events/raw, all sessions:", events_n.median() / raw_n.median());
    std::printf("%-34s %.2f  (goal >= 3.5)\n", "all sessions / 1 session (events):", events_n.median() / events1.median());
    std::printf("load average after: %s\n", bench::load_average().c_str());
    }
    std::printf("load average before the window: %s\n", bench::load_average().c_str());
    if (auto window = into_window(size, many, rounds, only_scaling)) {
        if (!only_scaling) {
            print("into a window listener:", window->listener);
            std::printf("%-30s %10.3f\n", "ratio listener/raw:", window->listener.mb_per_s() / raw1.median());
        }
        if (!window->page1.values.empty()) {
            const std::string n = std::to_string(many);
            std::printf("%d rounds of the page's terminal stream beside the raw readers, %s per session, MB/s in total\n",
                        static_cast<int>(window->page1.values.size()), size.c_str());
            std::printf("%-44s %s\n", "raw pty read, 1 session:", window->raw1.text("%.1f").c_str());
            std::printf("%-44s %s\n", "through the page, 1 session:", window->page1.text("%.1f").c_str());
            std::printf("%-44s %s\n", ("raw pty read, " + n + " sessions:").c_str(), window->raw_n.text("%.1f").c_str());
            std::printf("%-44s %s\n", ("through the page, " + n + " sessions:").c_str(), window->page_n.text("%.1f").c_str());
            const double raw_scaling = window->raw_n.median() / window->raw1.median();
            const double page_scaling = window->page_n.median() / window->page1.median();
            std::printf("%-44s x%.2f  (floor: the raw readers' x%.2f; ratio %.2f, goal >= 0.8)\n",
                        (n + " sessions through the page / one session:").c_str(), page_scaling, raw_scaling,
                        page_scaling / raw_scaling);
            std::printf("%-44s %.2f at 1, %.2f at %d  (goal >= 0.5)\n", "window / raw:",
                        window->page1.median() / window->raw1.median(), window->page_n.median() / window->raw_n.median(),
                        many);
            if (!window->alone1.values.empty()) {
                std::printf("%-44s %s\n", "xterm.js alone, 1 terminal:", window->alone1.text("%.1f").c_str());
                std::printf("%-44s %s\n", ("xterm.js alone, " + n + " terminals:").c_str(),
                            window->alone_n.text("%.1f").c_str());
                std::printf("%-44s %.2f at 1, %.2f at %d\n", "window / xterm.js alone:",
                            window->page1.median() / window->alone1.median(),
                            window->page_n.median() / window->alone_n.median(), many);
                // What xterm.js on the page's one thread allows at best.
                const double alone_scaling = window->alone_n.median() / window->alone1.median();
                std::printf("%-44s x%.2f  (ratio to the raw readers' scaling %.2f)\n",
                            (n + " terminals / one, xterm.js alone:").c_str(), alone_scaling,
                            alone_scaling / raw_scaling);
            }
            same = same && window->stream_same;
        }
        for (const auto& at : window->panels) {
            const unsigned mb = static_cast<unsigned>(at.total >> 20);
            std::printf("terminal panel %u MB: ours vs xterm.js alone in the same page, same bytes and chunks of %llu bytes, %d rounds, MB/s\n",
                        mb, static_cast<unsigned long long>(at.chunk), static_cast<int>(at.panel.values.size()));
            std::printf("%-44s %s\n", "  terminal panel (xterm.js):", at.panel.text("%.1f").c_str());
            std::printf("%-44s %s\n", "  xterm.js alone, same page:", at.floor.text("%.1f").c_str());
            std::printf("%-44s %.3f  (goal >= 0.85; per round %s)\n", "  ratio panel/xterm.js floor:",
                        at.panel.median() / at.floor.median(), at.ratio.text("%.2f").c_str());
            std::printf("%-44s %s (%llu bytes, sum %08x, written %08x)\n", "  every byte checked:",
                        at.checked() ? "same" : "DIFFERENT", static_cast<unsigned long long>(at.got_bytes), at.got,
                        at.want);
            same = same && at.same && at.checked();
        }
        if (!only_scaling && window->panels.size() < 2) same = false;
        if (window->interrupt >= 0) {
            std::printf("%-30s %10.3f s  (%llu bytes of the flood drawn after it)\n", "Ctrl+C in yes, to the prompt:",
                        window->interrupt, static_cast<unsigned long long>(window->interrupt_bytes));
            std::printf("%-30s %10.3f s\n", "xterm.js alone, those bytes:", window->interrupt_floor);
        }
        std::printf("load average after the window: %s\n", bench::load_average().c_str());
    } else {
        std::printf("into the window:  not measured (needs a display, WebKitWebDriver and the program)\n");
    }
    return same ? 0 : 2;
}
