// Agent output into session events, in lines per second, for each of the
// four tools over a generated recording in its own dialect:
// - events: the bytes cut into 8192-byte chunks as a terminal reader gets
//   them, cut into lines, each parsed by the tool's table with the run's
//   tool-call tracker, and each event built with its id and clock and
//   written as the JSON text the event hub queues;
// - floor: the same lines each parsed by the same JSON library, nothing else.
// The two run turn about in interleaved rounds; each prints its median
// (min–max) and the ratio of the medians. `jq -c .` over the claude file is
// an external reference, once.
//
//   bench_agent_parse [lines]      default 400000 per tool; BENCH_ROUNDS=7
#include "agents/parse.hpp"
#include "agents/spawn.hpp"
#include "fixtures/temp_dir.hpp"
#include "rounds.hpp"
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

// Builds one synthetic JSONL text per tool in memory and times two ways through it. main passes
// the whole text to events_of, which does its own cutting, and passes floor_of the views that
// split cut beforehand, so line cutting counts against the first side only. Both rates divide the
// same real line count by their seconds. The views point into the text, which therefore has to
// outlive the rounds. Rounds share nothing but that input, since events_of makes its buffer and
// tracker anew on each call. The ratio of the median rates decides the exit code.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A recording in the proportions of a working session: mostly streamed text,
// some thinking, tool calls whole and in pieces, edits with their strings.
std::string generate_claude(std::size_t lines) {
    // The count asked for is a number of steps here, not of lines: ten steps give 13 lines,
    // because step 7 writes four. With the init and result lines, 400000 steps make 520002 lines,
    // which is why main counts the lines again after split.
    std::string out;
    // Only an estimate to avoid regrowing the string; a longer text still fits, at the price of a
    // reallocation.
    out.reserve(lines * 160);
    // The line feed is an ordinary literal joined to the raw one: inside R"(...)" a \n would stay
    // a backslash and an n, and the line would not end.
    out += R"({"type":"system","subtype":"init","session_id":"bench","tools":["Bash","Edit","Read","Write"],"model":"m"})"
           "\n";
    std::size_t n = 1;
    for (std::size_t i = 0; n < lines; ++i) {
        // The step number goes into texts, ids and paths, so that lines of the same kind still
        // differ.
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
                // A whole tool call in one line, in contrast to the next case, where one is spread
                // over several.
                out += R"({"type":"assistant","message":{"id":"m)" + k +
                       R"(","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"grep -rn 'parse_)" + k +
                       R"(' src | head -20"}}]}})" "\n";
                ++n;
                break;
            case 7:
                // One tool call in four lines: start, two pieces of input, stop. Neither piece is
                // valid JSON alone; joined at step 7 they read
                // {"file_path":"src/file_7.cpp","old_string":"return a;","new_string":"return a +
                // 1;"}. The order matters, and since each block is stopped before another starts,
                // index 1 and id "e" can be used again.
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

// codex: completed items of the three kinds it reports, among the turn
// and item lines that give nothing.
std::string generate_codex(std::size_t lines) {
    std::string out;
    out.reserve(lines * 150);
    out += R"({"type":"thread.started","thread_id":"bench"})" "\n";
    // n starts at 1 for the thread line already written, so the text has exactly the lines asked
    // for, as long as at least one is asked for.
    for (std::size_t n = 1, i = 0; n < lines; ++i, ++n) {
        const std::string k = std::to_string(i);
        switch (i % 8) {
            case 0: out += R"({"type":"turn.started"})" "\n"; break;
            case 1: case 2: case 3:
                out += R"({"type":"item.completed","item":{"id":"item_)" + k +
                       R"(","type":"agent_message","text":"Looking at the module )" + k + R"( \u2014 the parser handles this case."}})" "\n";
                break;
            case 4:
                out += R"({"type":"item.completed","item":{"id":"item_)" + k +
                       R"(","type":"reasoning","text":"The caller )" + k + R"( passes a null here, so the guard must come first."}})" "\n";
                break;
            case 5:
                out += R"({"type":"item.started","item":{"id":"item_)" + k + R"(","type":"command_execution","command":"bash -lc 'ls'"}})" "\n";
                break;
            case 6:
                // The \n in aggregated_output is a JSON escape, two characters in the text, so it
                // does not cut the record in two.
                out += R"({"type":"item.completed","item":{"id":"item_)" + k +
                       R"(","type":"command_execution","command":"bash -lc 'grep -rn parse_)" + k +
                       R"( src | head -20'","aggregated_output":"src/a.cpp:1: parse\n","exit_code":0,"status":"completed"}})" "\n";
                break;
            case 7: out += R"({"type":"turn.completed","usage":{"input_tokens":1200,"output_tokens":300}})" "\n"; break;
        }
    }
    return out;
}

// The Cursor agent: assistant text, completed tool calls (edits and reads),
// the started ones that give nothing.
std::string generate_cursor(std::size_t lines) {
    std::string out;
    out.reserve(lines * 170);
    out += R"({"type":"system","subtype":"init","session_id":"bench","model":"m","cwd":"/work"})" "\n";
    // n counts the init line but not the closing result line, so 400000 asked for gives 400001.
    for (std::size_t n = 1, i = 0; n < lines; ++i, ++n) {
        const std::string k = std::to_string(i);
        switch (i % 6) {
            case 0: case 1: case 2:
                out += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Looking at the module )" + k +
                       R"( \u2014 the parser handles this case."}]},"session_id":"bench"})" "\n";
                break;
            case 3:
                out += R"({"type":"tool_call","subtype":"started","call_id":"c)" + k +
                       R"(","tool_call":{"readToolCall":{"args":{"path":"/work/src/file_)" + k + R"(.cpp"}}}})" "\n";
                break;
            case 4:
                out += R"({"type":"tool_call","subtype":"completed","call_id":"c)" + k +
                       R"(","tool_call":{"readToolCall":{"args":{"path":"/work/src/file_)" + k +
                       R"(.cpp"},"result":{"success":{"content":"int x;\\n","totalLines":1}}}}})" "\n";
                break;
            case 5:
                out += R"({"type":"tool_call","subtype":"completed","call_id":"e)" + k +
                       R"(","tool_call":{"editToolCall":{"args":{"path":"/work/src/file_)" + k +
                       R"(.cpp","old_string":"return a;","new_string":"return a + 1;"}}}})" "\n";
                break;
        }
    }
    out += R"({"type":"result","subtype":"success","duration_ms":90000,"is_error":false})" "\n";
    return out;
}

// opencode: text and reasoning parts, tool uses with paths, step ends with
// their cost, step starts that give nothing.
std::string generate_opencode(std::size_t lines) {
    std::string out;
    out.reserve(lines * 170);
    // No opening or closing line in this dialect, so n starts at 0 and the count is exact.
    for (std::size_t n = 0, i = 0; n < lines; ++i, ++n) {
        const std::string k = std::to_string(i);
        switch (i % 7) {
            case 0:
                out += R"({"type":"step_start","timestamp":1700000000000,"sessionID":"bench","part":{"id":"p)" + k +
                       R"(","type":"step-start"}})" "\n";
                break;
            case 1: case 2: case 3:
                out += R"({"type":"text","timestamp":1700000000000,"sessionID":"bench","part":{"id":"p)" + k +
                       R"(","type":"text","text":"Looking at the module )" + k + R"( \u2014 the parser handles this case."}})" "\n";
                break;
            case 4:
                out += R"({"type":"reasoning","timestamp":1700000000000,"sessionID":"bench","part":{"id":"p)" + k +
                       R"(","type":"reasoning","text":"The caller )" + k + R"( passes a null here, so the guard must come first."}})" "\n";
                break;
            case 5:
                out += R"({"type":"tool_use","timestamp":1700000000000,"sessionID":"bench","part":{"id":"p)" + k +
                       R"(","type":"tool","name":"read","input":{"path":"/work/src/file_)" + k + R"(.cpp"}}})" "\n";
                break;
            case 6:
                out += R"({"type":"step_finish","timestamp":1700000000000,"sessionID":"bench","part":{"id":"p)" + k +
                       R"(","type":"step-finish","usage":{"cost":0.0125,"input":1200,"output":300}}})" "\n";
                break;
        }
    }
    return out;
}

// Returns views into the argument, without the line feeds, so the string must stay alive and
// unchanged while they are used. The text must end in a line feed, as each generator's does: the
// loop ends when nl + 1 reaches the size. For "a\nbc\n" pos goes 0, 2, 5 and the views are "a" and
// "bc".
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

// One timed pass. floor_of counts JSON objects in events and leaves bytes at 0, as does events_of
// when it builds nothing.
struct Result {
    double seconds = 0;
    std::size_t events = 0;
    std::size_t bytes = 0;
};

// With `build` false, only cut into lines and parsed: where the time goes.
Result events_of(const std::string& text, const char* tool, bool build = true) {
    Result r;
    // The clock starts before the buffer and tracker are made, so their setup is part of the
    // measured time.
    const auto t = Clock::now();
    // Declared outside the loop because a chunk usually ends in the middle of a line, whose rest
    // comes with the next feed.
    agents::spawn::LineBuffer buffer;
    // One tracker for the whole pass, since a tool call can be spread over several lines and
    // chunks.
    agents::spawn::ToolCallTracker tracker;
    // substr shortens the last chunk by itself: 20000 bytes go in as 8192, 8192 and 3616.
    for (std::size_t i = 0; i < text.size(); i += 8192) {
        buffer.feed(std::string_view(text).substr(i, 8192), [&](std::string_view line) {
            // A line that gives no event yields an empty result and is not counted, so events is
            // normally below the line count.
            if (auto parsed = agents::spawn::parse_event_type(line, tool, tracker)) {
                ++r.events;
                // Leaves the callback for this line only. The event is already counted, so both
                // modes report the same number.
                if (!build) return;
                const std::string json = agents::spawn::make_event_text("bench", *parsed);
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
        // The false turns exceptions off: a line that does not parse gives a discarded value,
        // which is no object and adds 0 below.
        const auto v = nlohmann::json::parse(line, nullptr, false);
        r.events += v.is_object();
    }
    r.seconds = seconds_since(t);
    return r;
}

std::optional<double> jq_of(const std::string& file) {
    sys::SpawnOptions opts;
    opts.program = "/bin/sh";
    // The argument after the script becomes the shell's $0, so the path needs no quoting inside
    // the script. exec puts jq in the shell's place, so the status is jq's own; without jq the
    // shell itself fails with a non-zero status.
    opts.args = {"-c", "exec jq -c . < \"$0\" > /dev/null", file};
    // The time takes in process start and reading the file, unlike the in-memory passes.
    const auto t = Clock::now();
    auto ran = sys::run(opts);
    const double s = seconds_since(t);
    // Covers both a shell that could not be started and a run that ended badly; main then prints
    // that there is no figure.
    if (!ran || !ran->status.success()) return std::nullopt;
    return s;
}

// The name also selects the parsing table in events_of, so it has to match the dialect that
// generate writes.
struct Tool {
    const char* name;
    std::string (*generate)(std::size_t);
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines_wanted = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400'000;
    const int rounds = bench::rounds(7);
    testing::TempDir dir;
    std::printf("load average before: %s\n", bench::load_average().c_str());
    bool all_met = true;
    const Tool tools[] = {{"claude", generate_claude}, {"codex", generate_codex}, {"cursor", generate_cursor},
                          {"opencode", generate_opencode}};
    for (const Tool& tool : tools) {
        const std::string text = tool.generate(lines_wanted);
        const auto lines = split(text);
        const double n = static_cast<double>(lines.size());
        bench::Samples ours, parsed, floor;
        // Kept from the latest round for the event and byte totals; the input is the same each
        // round, so one round's totals stand for all.
        Result last;
        for (int round = 0; round < rounds; ++round) {
            // Turn about, and each side first every other round.
            for (int turn = 0; turn < 2; ++turn) {
                // Round 0: turn 0 runs events, turn 1 the floor. Round 1: turn 0 compares true
                // with false and runs the floor, turn 1 runs events.
                if ((turn == 0) == (round % 2 == 0)) {
                    last = events_of(text, tool.name);
                    // Millions of lines per second: 520002 lines in 0.26 s give 2.0.
                    ours.add(n / last.seconds / 1e6);
                } else {
                    floor.add(n / floor_of(lines).seconds / 1e6);
                }
            }
            // Runs after both turns in each round and is for information only; it has no part in
            // the ratio.
            parsed.add(n / events_of(text, tool.name, false).seconds / 1e6);
        }
        // Both are rates, so higher is better: 1.5 against 2.0 gives 0.75 and meets the goal, 1.3
        // gives 0.65 and does not. The unrounded value is compared, so 0.699 prints as 0.70 and
        // still misses.
        const double ratio = ours.median() / floor.median();
        // Once false it stays false, yet the remaining tools are still measured and printed.
        all_met = all_met && ratio >= 0.7;
        std::printf("%-8s %zu lines, %.1f MB, %zu events (%.1f MB of event text), %d rounds\n", tool.name, lines.size(),
                    static_cast<double>(text.size()) / 1e6, last.events, static_cast<double>(last.bytes) / 1e6, rounds);
        std::printf("  events:  %s M lines/s\n", ours.text("%.3f").c_str());
        std::printf("  parsed:  %s M lines/s  (cut and parsed, no event built)\n", parsed.text("%.3f").c_str());
        std::printf("  floor:   %s M lines/s  (bare JSON parse of each line)\n", floor.text("%.3f").c_str());
        std::printf("  ratio events/floor: %.2f  (goal >= 0.70)\n", ratio);
        // Made a std::string so that == compares the characters; between two char pointers it
        // would compare addresses.
        if (std::string(tool.name) == "claude") {
            const std::string file = dir.write_file("claude.jsonl", text).string();
            if (auto j = jq_of(file)) std::printf("  jq -c . (once): %.3f M lines/s\n", n / *j / 1e6);
            else std::printf("  jq -c .: not run (jq missing or failed)\n");
        }
    }
    std::printf("load average after: %s\n", bench::load_average().c_str());
    // Exit status 3 means that at least one tool missed the goal; the jq run has no effect on it.
    return all_met ? 0 : 3;
}
