/*
 * Converts JSON values to C++ types strictly: text is not read as a number, and an integer that
 * does not fit is an error rather than cut short. Callers go through Decode<T>::from. The
 * optional, vector and map forms call the decoder of their element type, so they can be nested,
 * and the first inner error is passed up unchanged, without the index or key it came from.
 */
#pragma once
// Reading typed values out of JSON, with the decoder messages that argument
// errors carry ("invalid type: integer `5`, expected a string").
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::ipc {

using util::Json;

// "integer `5`", "string \"x\"", "sequence", ...: how a decoder names a value.
std::string describe_json(const Json& v);
// For a value of the wrong JSON kind; invalid_value is for an integer outside the target's range.
util::Error invalid_type(const Json& v, std::string_view expected);
util::Error invalid_value(const Json& v, std::string_view expected);

// Left undefined, so decoding to a type without a specialization fails to compile.
template <class T>
struct Decode;  // static util::Expected<T> from(const Json&)

template <>
struct Decode<std::string> {
    static util::Expected<std::string> from(const Json& v) {
        if (!v.is_string()) return invalid_type(v, "a string");
        return v.get<std::string>();
    }
};

template <>
struct Decode<bool> {
    static util::Expected<bool> from(const Json& v) {
        if (!v.is_boolean()) return invalid_type(v, "a boolean");
        return v.get<bool>();
    }
};

template <>
struct Decode<double> {
    static util::Expected<double> from(const Json& v) {
        // Integers pass too, so 5 becomes 5.0.
        if (!v.is_number()) return invalid_type(v, "f64");
        return v.get<double>();
    }
};

template <>
struct Decode<Json> {
    static util::Expected<Json> from(const Json& v) { return v; }
};

// bool is an integral type in C++; the constraint leaves it to its own decoder above.
template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct Decode<T> {
    static constexpr std::string_view name() {
        if constexpr (std::is_same_v<T, uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, int8_t>) return "i8";
        else if constexpr (std::is_same_v<T, int16_t>) return "i16";
        else if constexpr (std::is_same_v<T, int32_t>) return "i32";
        else return "i64";
    }
    static util::Expected<T> from(const Json& v) {
        // Must come before the signed test, because is_number_integer is true for unsigned values
        // as well, and reading a huge one as int64_t would turn it negative. For uint8_t, 300
        // exceeds 255 and gives "invalid value: integer `300`, expected u8".
        if (v.is_number_unsigned()) {
            const auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, name());
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const auto s = v.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                // The sign is tested first: cast to uint64_t, -1 becomes the largest value and
                // would pass the range check for a uint64_t target.
                if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return invalid_value(v, name());
                return static_cast<T>(s);
            } else {
                if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    s > static_cast<int64_t>(std::numeric_limits<T>::max()))
                    return invalid_value(v, name());
                return static_cast<T>(s);
            }
        }
        // A float ends up here even when it is whole, so 5.0 is refused as an integer.
        return invalid_type(v, name());
    }
};

template <class T>
struct Decode<std::optional<T>> {
    static util::Expected<std::optional<T>> from(const Json& v) {
        // Null is taken before the inner decoder sees it, so an optional<Json> comes back empty
        // rather than holding a null.
        if (v.is_null()) return std::optional<T>{};
        auto r = Decode<T>::from(v);
        if (!r) return std::move(r).take_error();
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct Decode<std::vector<T>> {
    static util::Expected<std::vector<T>> from(const Json& v) {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = Decode<T>::from(item);
            // One bad item fails the whole list; the items decoded so far are dropped.
            if (!r) return std::move(r).take_error();
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T>
struct Decode<std::map<std::string, T>> {
    static util::Expected<std::map<std::string, T>> from(const Json& v) {
        if (!v.is_object()) return invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Decode<T>::from(it.value());
            if (!r) return std::move(r).take_error();
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    }
};

}  // namespace vantorel::ipc
