#pragma once
// The event record of an agent run: payload of "session-event" and the shape
// of a `session_events` row.
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::agents::types {

enum class SessionEventType { Output, Thinking, ToolCall, FileChange, Error, Status };

// The lower-case word of the column's CHECK list.
std::string_view to_word(SessionEventType type);

struct SessionEvent {
    std::string id;
    std::string sessionId;
    SessionEventType eventType = SessionEventType::Output;
    std::string content;
    uint64_t timestamp = 0;
    std::optional<std::string> filePath;
    std::optional<std::string> diff;
    std::optional<std::string> toolName;
    std::optional<std::string> model;  // the model the tool named, where it names one

    // Every key present, absent ones as null, in the record's order.
    util::Json to_json() const;
    // The same record as its compact JSON text, written directly.
    std::string to_json_text() const;
};

// The text to_json_text() writes for a record of these fields, without the
// record: events by the thousand are written straight from their parts.
std::string session_event_text(std::string_view id, std::string_view session_id, SessionEventType type,
                               std::string_view content, uint64_t timestamp, const std::optional<std::string>& file_path,
                               const std::optional<std::string>& diff, const std::optional<std::string>& tool_name,
                               const std::optional<std::string>& model);

}  // namespace vantorel::agents::types
