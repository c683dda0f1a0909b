#pragma once
// Turning an agent tool's machine-readable output into session events: the
// line buffer that cuts chunks into lines, the per-tool line parser, and the
// tracker that assembles a tool call streamed in pieces.
#include "agents/types.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantorel::agents::spawn {

using types::SessionEventType;

struct ParsedEvent {
    SessionEventType eventType = SessionEventType::Output;
    std::string content;
    std::optional<std::string> filePath;
    std::optional<std::string> diff;
    std::optional<std::string> toolName;
    std::optional<std::string> model;  // the model the tool named for this line
    bool operator==(const ParsedEvent&) const = default;
};

// What finishing a tool call gives.
struct FileChangeFinish {
    std::string tool;
    std::string file_path;
    std::optional<std::string> diff;
};
struct DetailFinish {
    std::string tool;
    std::string detail;
};
struct NameOnlyFinish {
    std::string tool;
};
using ToolFinish = std::variant<std::monostate, FileChangeFinish, DetailFinish, NameOnlyFinish>;

class ToolCallTracker {
public:
    // Opens a tool call, replacing one still open; its input starts empty.
    void start_tool(std::string name);
    // Adds to the input, also while no tool is open.
    void append_input(std::string_view text);
    // Classifies the open call and closes it; monostate when none was open
    // (the input is then left as it is).
    ToolFinish finish_block();

    const std::optional<std::string>& current_tool() const { return current_; }
    const std::string& input() const { return input_; }

    // True the first time only: a tool that names its session on every line
    // is announced once.
    bool first_session_line() { return !std::exchange(session_seen_, true); }

private:
    std::string input_;
    std::optional<std::string> current_;
    bool session_seen_ = false;
};

// Every finish but monostate.
ParsedEvent tool_finish_to_event(const ToolFinish& finish);

// One line (trimmed, not empty) of the tool's output; the tracker belongs to
// the run and may change. Nothing for a line that yields no event.
std::optional<ParsedEvent> parse_event_type(std::string_view line, std::string_view tool, ToolCallTracker& tracker);

// Output bytes not yet ended by a line feed. Lines are cut at the byte '\n',
// which never occurs inside a UTF-8 character, so a character split between
// two reads is whole again in its line; a line that is not valid UTF-8 as a
// whole has its bad bytes replaced.
class LineBuffer {
public:
    // A line longer than this without its line feed is dropped up to the
    // next one: a tool writing without line feeds must not grow us forever.
    static constexpr std::size_t kMaxLine = 32u << 20;

    // Appends `chunk` and hands each complete line, trimmed of Unicode white
    // space and not empty, to `on_line` in order.
    template <class F>
    void feed(std::string_view chunk, F&& on_line) {
        pending_.append(chunk);
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending_.find('\n', scanned_);
            if (nl == std::string::npos) break;
            if (!discarding_) emit(std::string_view(pending_).substr(start, nl - start), on_line);
            discarding_ = false;
            start = scanned_ = nl + 1;
        }
        pending_.erase(0, start);
        scanned_ = pending_.size();  // what is left holds no line feed
        if (pending_.size() > kMaxLine) {
            pending_.clear();
            scanned_ = 0;
            discarding_ = true;
        }
    }

    // Empties the buffer; the rest, trimmed, when it is not empty.
    std::optional<std::string> take_rest();

    std::size_t size() const { return pending_.size(); }

private:
    template <class F>
    static void emit(std::string_view raw, F& on_line) {
        // Valid text is handed over in place; only bad bytes cost a copy.
        if (util::is_valid_utf8(raw)) {
            const std::string_view line = util::trim_unicode(raw);
            if (!line.empty()) on_line(line);
            return;
        }
        const std::string line = clean_line(raw);
        if (!line.empty()) on_line(std::string_view(line));
    }
    static std::string clean_line(std::string_view raw);

    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
    bool discarding_ = false;
};

}  // namespace vantorel::agents::spawn
