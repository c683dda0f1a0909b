// Agent output into session events, in lines per second, over a generated
// claude stream-json recording:
// - events: the bytes cut into 8192-byte chunks as a terminal reader gets
//   them, cut into lines, each parsed by the claude table with the run's
//   tool-call tracker, and each event built with its id and clock and
//   written as the JSON text the event hub queues;
// - floor: the same lines each parsed by the same JSON library, nothing else;
// - jq: `jq -c .` reading the file and writing every line back out, an
//   external reference for parsing and printing JSON lines.
//
//   bench_agent_parse [lines]      default 1000000
#include "agents/parse.hpp"
#include "agents/spawn.hpp"
#include "fixtures/temp_dir.hpp"
#include "sys/process.hpp"
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A recording in the proportions of a working session: mostly streamed text,
// some thinking, tool calls whole and in pieces, edits with their strings.
std::string generate(std::size_t lines) {
    std::string out;
    out.reserve(lines * 160);
    out += R"({"type":"system","subtype":"init","session_id":"bench","tools":["Bash","Edit","Read","Write"],"model":"m"})"
           "\n";
    std::size_t n = 1;
    for (std::size_t i = 0; n < lines; ++i) {
        const std::string k = std::to_string(i);
        switch (i % 10) {
            case 0: case 1: case 2: case 3: case 4:
                out += R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Looking at the module )" + k +
                       R"( \u2014 the parser handles this case."}})" "\n";
                ++n;
                break;
            case 5:
                out += R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The caller )" + k +
                       R"( passes a null here, so the guard must come first."}})" "\n";
                ++n;
                break;
            case 6:
                out += R"({"type":"assistant","message":{"id":"m)" + k +
                       R"(","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"grep -rn 'parse_)" + k +
                       R"(' src | head -20"}}]}})" "\n";
                ++n;
                break;
            case 7:
                out += R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"e","name":"Edit","input":{}}})" "\n"
                       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"src/file_)" + k +
                       R"(.cpp\",\"old_string\":\"return a;\","}})" "\n"
                       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"new_string\":\"return a + 1;\"}"}})" "\n"
                       R"({"type":"content_block_stop","index":1})" "\n";
                n += 4;
                break;
            case 8:
                out += R"({"type":"assistant","message":{"id":"r)" + k +
                       R"(","content":[{"type":"tool_use","id":"r","name":"Read","input":{"file_path":"/work/src/file_)" + k + R"(.cpp"}}]}})" "\n";
                ++n;
                break;
            case 9:
                out += R"({"type":"message_stop"})" "\n";
                ++n;
                break;
        }
    }
    out += R"({"type":"result","subtype":"success","cost_usd":1.25,"duration_ms":90000})" "\n";
    return out;
}

std::vector<std::string_view> split(const std::string& text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        out.push_back(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

struct Result {
    double seconds = 0;
    std::size_t events = 0;
    std::size_t bytes = 0;
};

// With `build` false, only cut into lines and parsed: where the time goes.
Result events_of(const std::string& text, bool build = true) {
    Result r;
    const auto t = Clock::now();
    agents::spawn::LineBuffer buffer;
    agents::spawn::ToolCallTracker tracker;
    for (std::size_t i = 0; i < text.size(); i += 8192) {
        buffer.feed(std::string_view(text).substr(i, 8192), [&](std::string_view line) {
            if (auto parsed = agents::spawn::parse_event_type(line, "claude", tracker)) {
                ++r.events;
                if (!build) return;
                const std::string json = util::dump(agents::spawn::make_event("bench", std::move(*parsed)).to_json());
                r.bytes += json.size();
            }
        });
    }
    r.seconds = seconds_since(t);
    return r;
}

Result floor_of(const std::vector<std::string_view>& lines) {
    Result r;
    const auto t = Clock::now();
    for (auto line : lines) {
        const auto v = nlohmann::json::parse(line, nullptr, false);
        r.events += v.is_object();
    }
    r.seconds = seconds_since(t);
    return r;
}

std::optional<double> jq_of(const std::string& file) {
    sys::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "exec jq -c . < \"$0\" > /dev/null", file};
    const auto t = Clock::now();
    auto ran = sys::run(opts);
    const double s = seconds_since(t);
    if (!ran || !ran->status.success()) return std::nullopt;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines_wanted = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    testing::TempDir dir;
    const std::string text = generate(lines_wanted);
    const auto lines = split(text);
    const std::string file = dir.write_file("claude.jsonl", text).string();
    std::printf("claude stream: %zu lines, %.1f MB\n", lines.size(), static_cast<double>(text.size()) / 1e6);

    Result best_events, best_parsed, best_floor;
    best_events.seconds = best_parsed.seconds = best_floor.seconds = 1e9;
    double best_jq = 1e9;
    bool jq_ok = true;
    for (int round = 0; round < 3; ++round) {
        auto e = events_of(text);
        if (e.seconds < best_events.seconds) best_events = e;
        auto p = events_of(text, false);
        if (p.seconds < best_parsed.seconds) best_parsed = p;
        auto f = floor_of(lines);
        if (f.seconds < best_floor.seconds) best_floor = f;
        if (jq_ok) {
            auto j = jq_of(file);
            if (!j) jq_ok = false;
            else if (*j < best_jq) best_jq = *j;
        }
    }
    const double n = static_cast<double>(lines.size());
    const double events_rate = n / best_events.seconds, floor_rate = n / best_floor.seconds;
    std::printf("events: %10.0f lines/s  (%zu events, %.1f MB of event text)\n", events_rate, best_events.events,
                static_cast<double>(best_events.bytes) / 1e6);
    std::printf("parsed: %10.0f lines/s  (cut into lines and parsed, no event built)\n", n / best_parsed.seconds);
    std::printf("floor:  %10.0f lines/s  (bare JSON parse of each line)\n", floor_rate);
    if (jq_ok) std::printf("jq -c .: %9.0f lines/s\n", n / best_jq);
    else std::printf("jq -c .: not run (jq missing or failed)\n");
    std::printf("events / floor: %.2f\n", events_rate / floor_rate);
    if (jq_ok) std::printf("events / jq:    %.2f\n", events_rate / (n / best_jq));
    return 0;
}
