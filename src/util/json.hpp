#pragma once
// The wire type of every IPC value and event. ordered_json keeps keys in the
// order they were inserted, so a record serialises in its declared field
// order; objects built from a std::map come out in sorted key order.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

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

// Appends `s` as a JSON string literal, the very text dump() writes for it:
// records that are written straight to text (events sent by the thousand)
// read back exactly as their Json form would.
void append_json_string(std::string& out, std::string_view s);

// The size of dump(value) without making the text: exact for valid UTF-8,
// a bound for floating-point numbers (their longest form is counted).
std::size_t dump_size(const Json& value);

// The deepest nesting of arrays and objects taken from text that comes from
// outside the program (other programs' output and files, replies, posts of
// the page, our own files on disk). Copying, comparing and writing a
// document recurse once per level, so a deeper one could exhaust the stack.
inline constexpr std::size_t kMaxNesting = 512;
inline constexpr const char* kTooDeep = "the document nests deeper than 512 levels";

// False when the arrays and objects of `text` nest deeper than `limit`.
// Brackets inside strings do not count; the text need not be valid JSON.
bool nesting_within(std::string_view text, std::size_t limit = kMaxNesting);

// One document from outside the program: discarded when it is not JSON or
// nests deeper than kMaxNesting. Every reader of such text parses here (or
// checks nesting_within first), so no deeper document reaches the rest.
template <class J = Json>
J parse_outside(std::string_view text) {
    if (!nesting_within(text)) return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

}  // namespace vantorel::util
