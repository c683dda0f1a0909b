#include "agents/types.hpp"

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
    return "output";
}

namespace {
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

std::string SessionEvent::to_json_text() const {
    std::string out;
    out.reserve(160 + content.size() + (diff ? diff->size() : 0));
    out += "{\"id\":";
    util::append_json_string(out, id);
    out += ",\"sessionId\":";
    util::append_json_string(out, sessionId);
    out += ",\"eventType\":\"";
    out += to_word(eventType);
    out += "\",\"content\":";
    util::append_json_string(out, content);
    out += ",\"timestamp\":";
    out += std::to_string(timestamp);
    out += ",\"filePath\":";
    append_or_null(out, filePath);
    out += ",\"diff\":";
    append_or_null(out, diff);
    out += ",\"toolName\":";
    append_or_null(out, toolName);
    out += ",\"model\":";
    append_or_null(out, model);
    out += '}';
    return out;
}

}  // namespace vantorel::agents::types
