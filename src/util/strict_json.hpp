#pragma once
// Reading other programs' files and remote replies the strict way: only the
// keys a reader lists matter, an absent key and null read alike, and a listed
// key of another JSON type, or given twice, makes the whole document unusable.
// nlohmann's own parser accepts a byte-order mark and keeps the last of two
// equal keys, so documents are parsed through its SAX interface here.
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::util::strict_json {

// The document, or nothing when the text is not one JSON value (a leading
// byte-order mark, invalid UTF-8 or text after the value included). A key
// given twice in one object keeps a "repeated" marker instead of a value,
// which only readers that list the key refuse.
std::optional<Json> parse(std::string_view text);

bool is_repeated(const Json& value);

// Reads the listed members of one object. Each getter answers nothing for an
// absent or null member; a repeated member or one of another type also
// answers nothing and marks the reader unusable. Check usable() after the
// last getter.
class ObjectReader {
public:
    explicit ObjectReader(const Json& value);

    std::optional<std::string> string(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    // A JSON integer (no fraction, no exponent) that fits the type.
    std::optional<std::int64_t> integer(std::string_view key);
    std::optional<std::uint64_t> unsigned_integer(std::string_view key);
    // Any JSON number.
    std::optional<double> number(std::string_view key);
    const Json* object(std::string_view key);
    const Json* array(std::string_view key);
    // A member of any JSON type (only null reads as absent).
    const Json* any(std::string_view key) { return member(key); }

    // Marks the reader unusable when a nested reader was.
    void require(bool nested_usable) { usable_ = usable_ && nested_usable; }
    bool usable() const { return usable_; }

private:
    const Json* member(std::string_view key);
    const Json* typed(std::string_view key, bool (Json::*is_type)() const noexcept);
    const Json* object_ = nullptr;
    bool usable_ = true;
};

}  // namespace vantorel::util::strict_json
