#pragma once
// The page side of the bridge, as text: the page posts {cmd, args}, every
// post is answered once with the text {ok: true, value} or {ok: false,
// error}, which the page parses itself (keys keep the order written), and
// the events of one main-loop turn reach window.__vantorelEvents(batch) in
// one call, as one JSON text [[name, payload], ...]. The window layer only
// moves these texts in and out of WebKit.
#include "ipc/call.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::bridge {

// Larger posts are refused before they are parsed.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;

inline constexpr std::string_view kInvalidMessage = "invalid IPC message";
std::string message_too_large_message(std::size_t bytes);

struct Message {
    std::string command;
    util::Json args = util::Json::object();  // an object; anything else is dropped
};

// The page's post as JSON text: a string "cmd" is required, "args" is kept
// when it is an object.
util::Expected<Message> parse_message(std::string_view text);

// Any JSON text into the wire type. Object keys stay in their order and are
// looked up through a hash while parsing, so a huge object costs linear time
// (a repeated key keeps its first place and takes the last value).
util::Expected<util::Json> parse_json(std::string_view text);

// The reply text the page's promise resolves to; invalid UTF-8 is replaced.
std::string encode_reply(const ipc::Reply& reply);

struct EventText {
    std::string_view name;
    std::string_view payload_json;  // valid JSON text
};

// The batch text: [[name, payload], ...] in order, each payload as it is.
std::string encode_event_batch(std::span<const EventText> events);
// Appends one event to a batch text begun as empty and closed by
// close_event_batch; returns where its payload starts in `batch`.
std::size_t append_event(std::string& batch, std::string_view name, std::string_view payload_json);
void close_event_batch(std::string& batch);

// The function the window layer calls for each batch, with the argument
// `events` (the batch's text) passed as data. What the page's function
// returns may be a promise: the call completes once it settles, which is
// when the page has handled the batch.
inline constexpr std::string_view kEventBatchFunction =
    "return typeof window.__vantorelEvents === 'function' ? window.__vantorelEvents(events) : null;";

}  // namespace vantorel::bridge
