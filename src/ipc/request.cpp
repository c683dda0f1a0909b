/*
 * Builds the error values for failed calls. Request's readers nest missing_key_message inside
 * invalid_args, so a missing key is reported in the same frame as a failed decode.
 */
#include "ipc/request.hpp"

#include "ipc/messages.hpp"

namespace vantorel::ipc {

std::string missing_key_message(std::string_view command, std::string_view key) {
    return fmt::format(msg::kMissingKey, command, key);
}

// Takes key before command, the reverse of missing_key_message; both are string views, so swapped
// arguments would still compile.
util::Error invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    return util::err(fmt::format(msg::kInvalidArgs, key, command, message));
}

util::Error Request::nul_in(std::string_view key) const {
    return invalid_args(key, command(), msg::kContainsNul);
}

util::Error state_not_managed(std::string_view field, std::string_view command) {
    return util::err(fmt::format(msg::kStateNotManaged, field, command));
}

}  // namespace vantorel::ipc
