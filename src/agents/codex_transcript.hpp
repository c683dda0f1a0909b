#pragma once
// codex's session file read as a transcript. codex records a patch's call
// first and, a few lines on, its own account of the change with each file's
// diff (read by agents/codex_rollout); the file changes of a patch wait for
// that account, or for the call's result when codex kept none, so each is
// shown once, with its diff where codex recorded one.
#include "agents/codex_rollout.hpp"
#include "agents/session_watcher.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::agents::session_watcher {

class CodexTranscript {
public:
    // A patch still waiting this far before the end of the read is let go
    // as it stands, so a call codex never finished is not read again forever.
    static constexpr uint64_t kMaxWait = 4u << 20;

    // One trimmed line that begins at `start` in the file and nests no
    // deeper than util::nesting_within allows (the reader checks), its
    // actions appended to `out`. False when the line is not JSON.
    bool line(std::string_view text, uint64_t start, std::vector<TranscriptAction>& out);

    // The read ends before the first patch still waiting: its actions and
    // those after it are read again from its line next time.
    void finish(TranscriptRead& read);

private:
    struct Waiting {
        std::string call_id;
        uint64_t start;     // where the call's line begins
        std::size_t first;  // its first action
        std::size_t count;
    };
    void recorded(const std::string* id, spawn::RecordedChange change, std::vector<TranscriptAction>& out);
    // Every waiting patch is let go as it stands.
    void release() { waiting_.clear(); }

    std::vector<Waiting> waiting_;
};

}  // namespace vantorel::agents::session_watcher
