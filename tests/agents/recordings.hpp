#pragma once
// The recorded output of each fake agent tool (tests/fixtures/agents) and the
// events it must give, in order.
#include "agents/parse.hpp"

#include <fstream>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel::agents::spawn {
inline void PrintTo(const ParsedEvent& e, std::ostream* os) {
    *os << "{" << types::to_word(e.eventType) << " \"" << e.content << "\"";
    if (e.filePath) *os << " file=" << *e.filePath;
    if (e.diff) *os << " diff=" << *e.diff;
    if (e.toolName) *os << " tool=" << *e.toolName;
    if (e.model) *os << " model=" << *e.model;
    *os << "}";
}
}  // namespace vantorel::agents::spawn

namespace vantorel::agents::testing {

using spawn::ParsedEvent;
using types::SessionEventType;

// Absent fields as null pointers: g++ 12 under AddressSanitizer misreads
// optional strings passed by value as uninitialised.
inline ParsedEvent ev(SessionEventType type, std::string content, const char* path = nullptr,
                      const char* diff = nullptr, const char* tool = nullptr) {
    ParsedEvent e;
    e.eventType = type;
    e.content = std::move(content);
    if (path) e.filePath = path;
    if (diff) e.diff = diff;
    if (tool) e.toolName = tool;
    return e;
}
inline ParsedEvent out(std::string c) { return ev(SessionEventType::Output, std::move(c)); }
inline ParsedEvent thinking(std::string c) { return ev(SessionEventType::Thinking, std::move(c)); }
inline ParsedEvent status(std::string c) { return ev(SessionEventType::Status, std::move(c)); }
inline ParsedEvent error(std::string c) { return ev(SessionEventType::Error, std::move(c)); }
inline ParsedEvent tool(const std::string& name, std::string content, const char* path = nullptr) {
    return ev(SessionEventType::ToolCall, std::move(content), path, nullptr, name.c_str());
}
inline ParsedEvent change(std::string name, const char* path, const char* diff = nullptr) {
    return ev(SessionEventType::FileChange, std::move(name), path, diff);
}
// The same event, naming the model that wrote it.
inline ParsedEvent by(const char* model, ParsedEvent e) {
    e.model = model;
    return e;
}

struct Recording {
    std::string tool;     // the tool name of the run
    std::string fixture;  // <fixture>.jsonl
    std::vector<ParsedEvent> events;  // parsed from its lines, the last unfinished one included
    int exit_code;        // as the run reports it
};

inline const std::vector<Recording>& recordings() {
    static const std::vector<Recording> all = {
        {"claude",
         "claude",
         {by("claude-x", status("Session initialized")), thinking("Looking at the layout first."), tool("Bash", "ls -la"),
          change("Edit", "src/a.txt", R"({"new":"y","old":"x"})"), error("Error: rate limited, retrying"),
          out("caf\u00e9 \u2014 done"), status("result:Cost: $0.5000"), out("last words")},
         1},
        {"codex",
         "codex",
         {status("Session initialized"), thinking("Plan: list files."), tool("Bash", "cat README.md"),
          change("update", "a.txt"), out("Fertig \u2014 \u00fcbersicht"), status("result:Tokens: 10 in (0 cached), 5 out"),
          error("ERROR: stream disconnected")},
         0},
        {"cursor",
         "cursor",
         {status("Session initialized"), out("Reading the file."), tool("Read", "src/main.c"),
          change("Edit", "src/main.c"), out("Done \u2713 edited"), status("result:Completed in 1.2s")},
         0},
        {"opencode",
         "opencode",
         {status("Session initialized"), thinking("Check the tests."), tool("edit", "lib/x.ts", "lib/x.ts"), tool("bash", ""),
          out("All green \U0001F389"), status("result:step completed ($0.0123)"), error("quota exceeded")},
         1},
    };
    return all;
}

inline std::string fixture_path(const std::string& rel) {
    // Appended in place: g++ 12 warns falsely on a chain of temporaries here.
    std::string path = VANTOREL_FIXTURES_DIR;
    path += "/agents/";
    path += rel;
    return path;
}

// A fixture file's bytes as they are.
inline std::string fixture_text(const std::string& rel) {
    std::ifstream in(fixture_path(rel), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The bytes the fake tool writes for a recording: its markers undone.
inline std::string recorded_bytes(const std::string& fixture) {
    std::ifstream in(fixture_path(fixture + ".jsonl"), std::ios::binary);
    std::string line, outb;
    while (std::getline(in, line)) {
        if (line.starts_with("@split ")) {
            const auto space = line.find(' ', 7);
            outb += line.substr(space + 1) + "\n";
        } else if (line.starts_with("@last ")) {
            outb += line.substr(6);
        } else if (!line.starts_with("@")) {
            outb += line + "\n";
        }
    }
    return outb;
}

}  // namespace vantorel::agents::testing
