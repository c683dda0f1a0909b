/*
 * Turns a session event into JSON in two ways: as a util::Json object and as text appended piece
 * by piece to one string. Both take the event type's word from to_word and write absent optionals
 * as null, so a key added or renamed in one must change in the other too.
 */
#include "agents/types.hpp"

#include <charconv>

namespace vantorel::agents::types {

std::string_view to_word(SessionEventType type) {
    switch (type) {
        case SessionEventType::Output: return "output";
        case SessionEventType::Thinking: return "thinking";
        case SessionEventType::ToolCall: return "tool_call";
        case SessionEventType::FileChange: return "file_change";
        case SessionEventType::Error: return "error";
        case SessionEventType::Status: return "status";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; leaving out a
    // default case lets compilers warn when a new enumerator has no word.
    return "output";
}

namespace {
// Only an absent value becomes null; a present but empty string stays "".
util::Json or_null(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }
}  // namespace

util::Json SessionEvent::to_json() const {
    util::Json j = util::Json::object();
    j["id"] = id;
    j["sessionId"] = sessionId;
    j["eventType"] = to_word(eventType);
    j["content"] = content;
    j["timestamp"] = timestamp;
    j["filePath"] = or_null(filePath);
    j["diff"] = or_null(diff);
    j["toolName"] = or_null(toolName);
    j["model"] = or_null(model);
    return j;
}

namespace {
void append_or_null(std::string& out, const std::optional<std::string>& v) {
    if (v) util::append_json_string(out, *v);
    else out += "null";
}
}  // namespace

std::string session_event_text(std::string_view id, std::string_view session_id, SessionEventType type,
                               std::string_view content, uint64_t timestamp, const std::optional<std::string>& file_path,
                               const std::optional<std::string>& diff, const std::optional<std::string>& tool_name,
                               const std::optional<std::string>& model) {
    std::string out;
    // A first guess, not a limit: 1000 bytes of content and a 500-byte diff reserve 1660, and
    // escaping may still grow the string.
    out.reserve(160 + content.size() + (diff ? diff->size() : 0));
    out += "{\"id\":";
    util::append_json_string(out, id);
    out += ",\"sessionId\":";
    util::append_json_string(out, session_id);
    out += ",\"eventType\":\"";
    // Goes between the quotes unescaped, which holds while to_word returns only lower-case letters
    // and underscores.
    out += to_word(type);
    out += "\",\"content\":";
    util::append_json_string(out, content);
    out += ",\"timestamp\":";
    // The largest uint64_t has 20 digits, so 24 is enough; to_chars writes no terminator, so its
    // returned pointer marks the end.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, timestamp).ptr);
    out += ",\"filePath\":";
    append_or_null(out, file_path);
    out += ",\"diff\":";
    append_or_null(out, diff);
    out += ",\"toolName\":";
    append_or_null(out, tool_name);
    out += ",\"model\":";
    append_or_null(out, model);
    out += '}';
    return out;
}

std::string SessionEvent::to_json_text() const {
    return session_event_text(id, sessionId, eventType, content, timestamp, filePath, diff, toolName, model);
}

}  // namespace vantorel::agents::types
