#include "agents/codex_transcript.hpp"

#include "agents/parse_lines.hpp"
#include "agents/spawn.hpp"
#include "util/json.hpp"

#include <algorithm>

namespace vantorel::agents::session_watcher {

namespace {

using spawn::lines::text_at;
using spawn::lines::text_is;

constexpr const char* kPatchTool = "apply_patch";

// A patch as the action names it ("a.txt", as the patch wrote it) and as
// codex's account does (the whole path).
bool same_file(std::string_view named, std::string_view recorded) {
    if (named.empty()) return false;
    return recorded == named ||
           (recorded.size() > named.size() && recorded.ends_with(named) &&
            recorded[recorded.size() - named.size() - 1] == '/');
}

}  // namespace

bool CodexTranscript::line(std::string_view text, uint64_t start, std::vector<TranscriptAction>& out) {
    // Most lines are the conversation: only those that name an account are
    // parsed for one.
    if (text.find("\"FileChange\"") != std::string_view::npos) {
        const auto doc = spawn::lines::J::parse(text, nullptr, false);
        if (doc.is_discarded()) return false;
        if (auto change = spawn::recorded_change(doc)) {
            recorded(text_at(doc, {"payload", "item", "id"}), std::move(*change), out);
            return true;
        }
    }
    const util::Json j = util::Json::parse(text, nullptr, false);
    if (j.is_discarded()) return false;
    auto actions = parse_codex_transcript_line(j);
    const std::string* call = text_at(j, {"payload", "call_id"});
    if (text_is(j, {"type"}, "response_item")) {
        const std::string* kind = text_at(j, {"payload", "type"});
        const bool patch = kind && (*kind == "custom_tool_call" || *kind == "function_call") &&
                           text_is(j, {"payload", "name"}, kPatchTool);
        if (patch && call && !actions.empty())
            waiting_.push_back({*call, start, out.size(), actions.size()});
        // The call's result: codex kept no account of it (a patch that failed).
        if (call && kind && (*kind == "custom_tool_call_output" || *kind == "function_call_output"))
            std::erase_if(waiting_, [&](const Waiting& w) { return w.call_id == *call; });
    } else if (text_is(j, {"type"}, "event_msg")) {
        const std::string* kind = text_at(j, {"payload", "type"});
        if (kind && (*kind == "task_started" || *kind == "task_complete" || *kind == "turn_aborted")) release();
    }
    for (auto& a : actions) out.push_back(std::move(a));
    return true;
}

void CodexTranscript::recorded(const std::string* id, spawn::RecordedChange change, std::vector<TranscriptAction>& out) {
    const auto call = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiting& w) { return id && w.call_id == *id; });
    if (call != waiting_.end()) {
        for (std::size_t i = call->first; i < call->first + call->count; ++i) {
            TranscriptAction& a = out[i];
            for (const auto& file : change)
                if (!a.diff && a.filePath && same_file(*a.filePath, file.path)) a.diff = file.diff;
        }
        waiting_.erase(call);
        return;
    }
    // A change made another way (a patch given to the shell): its files are
    // file changes of their own.
    const uint64_t now = spawn::now_ms();
    for (auto& file : change) {
        TranscriptAction a;
        a.eventType = "file_change";
        a.content = kPatchTool;
        a.toolName = kPatchTool;
        a.filePath = std::move(file.path);
        a.diff = std::move(file.diff);
        a.timestamp = now;
        out.push_back(std::move(a));
    }
}

void CodexTranscript::finish(TranscriptRead& read) {
    std::erase_if(waiting_, [&](const Waiting& w) { return read.offset - w.start > kMaxWait; });
    if (waiting_.empty()) return;
    const Waiting& first = waiting_.front();
    read.actions.resize(first.first);
    read.offset = first.start;
}

}  // namespace vantorel::agents::session_watcher
