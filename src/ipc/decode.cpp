/*
 * Words the decoders' complaints: describe_json names the offending value, and invalid_type and
 * invalid_value put it in front of what was expected.
 */
#include "ipc/decode.hpp"

#include "ipc/messages.hpp"

#include <fmt/format.h>

namespace vantorel::ipc {

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        // nlohmann stores parsed non-negative integers as unsigned, so both kinds are worded
        // alike.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        // dump keeps the fraction, so 5.0 is shown as `5.0` and not mistaken for an integer.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", util::dump(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

util::Error invalid_type(const Json& v, std::string_view expected) {
    return util::err(fmt::format(msg::kInvalidType, describe_json(v), expected));
}

util::Error invalid_value(const Json& v, std::string_view expected) {
    return util::err(fmt::format(msg::kInvalidValue, describe_json(v), expected));
}

}  // namespace vantorel::ipc
