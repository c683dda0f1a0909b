/*
 * Supplies the IPC layer's error templates, filled by position through fmt, so reordering
 * placeholders means changing the calls in decode.cpp, commands.cpp and call.cpp too.
 */
#pragma once
// Every text the IPC layer answers a call with, in one place.
#include <string_view>

namespace vantorel::ipc::msg {

inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kStateNotManaged =
    "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command";
// A true given for a uint8_t reads "invalid type: boolean `true`, expected u8".
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
inline constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";
inline constexpr std::string_view kContainsNul = "contains a NUL character";
inline constexpr std::string_view kNotFound = "Command {} not found";
inline constexpr std::string_view kFailed = "Command {} failed: {}";
// Sent by the resolver slot's destructor.
inline constexpr std::string_view kUnanswered = "command {} ended without an answer";

}  // namespace vantorel::ipc::msg
