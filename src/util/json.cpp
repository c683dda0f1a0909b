/*
 * Rebuilds JSON values with sorted keys, writes them as compact text and works out the length of
 * that text without building it. The size count walks the value recursively and adds a cost per
 * type, using one local helper for strings and one for integers. Its arithmetic mirrors the format
 * dump produces, so a change to dump's arguments has to be matched there.
 */
#include "util/json.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace vantorel::util {

Json sort_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sort_keys(v));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    // Json keeps insertion order, so inserting by sorted key is what sorts the result:
    // {"b":1,"a":2} becomes {"a":2,"b":1}.
    for (const auto& k : keys) out[k] = sort_keys(value.at(k));
    return out;
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::size_t quoted_size(const std::string& s) {
    std::size_t n = s.size() + 2;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            n += 1;
        } else if (c < 0x20) {
            // The raw byte is already in n, so a six-character escape adds five.
            n += 5;  // \u00XX
        }
    }
    return n;
}

template <class I>
std::size_t digits(I v) {
    using U = std::make_unsigned_t<I>;
    const bool negative = v < 0;
    // Negating in the unsigned type avoids signed overflow. For -120, n starts at 2 for sign and
    // first digit, and two divisions bring it to 4.
    U u = negative ? U(0) - static_cast<U>(v) : static_cast<U>(v);  // the most negative value too
    std::size_t n = negative ? 2 : 1;
    for (; u >= 10; u /= 10) ++n;
    return n;
}

}  // namespace

std::size_t dump_size(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return 4;
        case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
        case Json::value_t::number_integer: return digits(value.get<Json::number_integer_t>());
        case Json::value_t::number_unsigned: return digits(value.get<Json::number_unsigned_t>());
        case Json::value_t::number_float: return 24;  // -d.dddddddddddddddde-308
        case Json::value_t::string: return quoted_size(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
            for (const auto& v : value) n += dump_size(v);
            return n;
        }
        case Json::value_t::object: {
            std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
            // The extra 1 is the colon: {"a":1} counts 2 + 3 + 1 + 1 = 7.
            for (auto it = value.begin(); it != value.end(); ++it) n += quoted_size(it.key()) + 1 + dump_size(it.value());
            return n;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return dump(value).size();
    }
    return dump(value).size();
}

}  // namespace vantorel::util
