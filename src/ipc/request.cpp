#include "ipc/request.hpp"

namespace vantorel::ipc {

std::string missing_key_message(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

util::Error invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    return util::err(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

util::Error state_not_managed(std::string_view field, std::string_view command) {
    return util::err(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, command));
}

}  // namespace vantorel::ipc
