/*
 * Turns JSON text into a Json tree and reads typed members out of it. parse screens the text, then
 * lets nlohmann's SAX parser drive Builder, which hangs each value on the container at the top of
 * its stack. ObjectReader looks members up in such a tree: member settles absent, null and
 * repeated keys, and the typed getters then check the type. Failures gather in usable_, so a
 * caller can read a whole object and ask once at the end.
 */
#include "util/strict_json.hpp"

#include <deque>
#include <limits>
#include <vector>

namespace vantorel::util::strict_json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// JSON text has no way to spell the discarded type, so the marker cannot be mistaken for a real
// value, null included.
Json repeated_marker() { return Json(Json::value_t::discarded); }

// stack_ holds the open containers, outermost first. A callback that returns false stops the
// parse.
class Builder final : public nlohmann::json_sax<Json> {
public:
    Json root;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Json& object = *stack_.back();
        auto found = object.find(k);
        // In an object with a = 1 and then a = 2, the second key turns member a into the marker
        // and the 2 lands in scratch_. A third a finds the marker and goes the same way.
        if (found != object.end()) {
            *found = repeated_marker();
            // The second value is still parsed, into a slot nobody reads.
            slot_ = &scratch_.emplace_back();
        } else {
            slot_ = &object[k];
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    Json* place(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            // Growth may move the elements, but stack_ points at none of them by now: each one is
            // closed before the next arrives.
            top.push_back(std::move(value));
            return &top.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        // Past the common limit the document is refused rather than built.
        if (stack_.size() >= kMaxNesting) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Json*> stack_;
    // Where the value after the latest key goes. Nested objects overwrite it, which works because
    // the outer object's next value is preceded by a key that sets it again.
    Json* slot_ = nullptr;
    // A deque, because growing at the end leaves the existing elements in place while stack_ or
    // slot_ still points at them.
    std::deque<Json> scratch_;
};

}  // namespace

std::optional<Json> parse(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) return std::nullopt;
    // nlohmann's reader ends the input at a NUL byte, so "1\0junk" would read
    // as 1; a NUL is never valid in JSON text anyway.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Builder builder;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return std::move(builder.root);
}

bool is_repeated(const Json& value) { return value.is_discarded(); }

// Keeps a pointer and no copy, so the value must outlive the reader and the pointers it hands out.
ObjectReader::ObjectReader(const Json& value) {
    if (value.is_object()) {
        object_ = &value;
    } else {
        usable_ = false;
    }
}

const Json* ObjectReader::member(std::string_view key) {
    if (object_ == nullptr) return nullptr;
    auto found = object_->find(key);
    if (found == object_->end() || found->is_null()) return nullptr;
    if (is_repeated(*found)) {
        usable_ = false;
        return nullptr;
    }
    return &*found;
}

const Json* ObjectReader::typed(std::string_view key, bool (Json::*is_type)() const noexcept) {
    const Json* v = member(key);
    if (v == nullptr) return nullptr;
    if (!(v->*is_type)()) {
        usable_ = false;
        return nullptr;
    }
    return v;
}

std::optional<std::string> ObjectReader::string(std::string_view key) {
    const Json* v = typed(key, &Json::is_string);
    if (v == nullptr) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> ObjectReader::boolean(std::string_view key) {
    const Json* v = typed(key, &Json::is_boolean);
    if (v == nullptr) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> ObjectReader::integer(std::string_view key) {
    const Json* v = member(key);
    if (v == nullptr) return std::nullopt;
    // nlohmann stores non-negative integers as unsigned, and is_number_integer is true for those
    // too, so this case has to come first. 9223372036854775807 still fits; 9223372036854775808
    // falls through and marks the reader unusable, as do 1.0 and 1e3, which are stored as floats.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    } else if (v->is_number_integer()) {
        return v->get<std::int64_t>();
    }
    usable_ = false;
    return std::nullopt;
}

std::optional<std::uint64_t> ObjectReader::unsigned_integer(std::string_view key) {
    // Negative numbers are stored as signed and are therefore refused.
    const Json* v = typed(key, &Json::is_number_unsigned);
    if (v == nullptr) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::optional<double> ObjectReader::number(std::string_view key) {
    // Integers are converted as well; beyond 2^53 the double may be rounded.
    const Json* v = typed(key, &Json::is_number);
    if (v == nullptr) return std::nullopt;
    return v->get<double>();
}

const Json* ObjectReader::object(std::string_view key) { return typed(key, &Json::is_object); }

const Json* ObjectReader::array(std::string_view key) { return typed(key, &Json::is_array); }

}  // namespace vantorel::util::strict_json
