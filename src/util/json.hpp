#pragma once
// The wire type of every IPC value and event. ordered_json keeps keys in the
// order they were inserted, so a record serialises in its declared field
// order; objects built from a std::map come out in sorted key order.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace vantorel::util {

using Json = nlohmann::ordered_json;

template <class V>
Json sorted_object(const std::map<std::string, V>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

// Copy of an object with its keys in sorted order, recursively.
Json sort_keys(const Json& value);

// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& value);

// The size of dump(value) without making the text: exact for valid UTF-8,
// a bound for floating-point numbers (their longest form is counted).
std::size_t dump_size(const Json& value);

}  // namespace vantorel::util
