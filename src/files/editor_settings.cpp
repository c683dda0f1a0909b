/*
 * Looks for indentation and whitespace settings in two editors' settings files and answers the
 * first file that can be read and parsed. The parse goes through Reader, which gets the JSON as
 * events and follows its depth, so that values of the top level alone reach the four slots. A file
 * with a mistake in it is passed over as a whole, and the next one is tried. Values a file leaves
 * out get defaults, and with no usable file the answer is a default EditorSettings.
 */
#include "files/editor_settings.hpp"

#include "util/outside_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <array>
#include <cstdlib>

namespace vantorel::files {

namespace {

// The order is the slot number: slot 0 takes a number, slots 1 to 3 take booleans. store() and the
// array form both depend on it.
constexpr std::array<std::string_view, 4> kKeys{"editor.tabSize", "editor.insertSpaces",
                                                "files.trimTrailingWhitespace", "files.insertFinalNewline"};
constexpr uint64_t kMaxSettingsFile = 16 * 1024 * 1024;

using Json = util::Json;

// Sees the parse as events: only the top level's four values are kept, and
// any mistake in them (a wrong type, a key given twice) stops the parse.
class Reader : public nlohmann::json_sax<Json> {
public:
    VscodeSettings out;
    bool failed = false;
    bool top_is_array = false;
    // Counts the elements of a top-level array, nested ones included as one each.
    size_t array_count = 0;

    bool null() override { return scalar(Value::Null, 0, false); }
    bool boolean(bool b) override { return scalar(Value::Bool, 0, b); }
    // The library sends negative integers here and the others to number_unsigned, so a tab size of
    // -2 fails, as does 4.0.
    bool number_integer(number_integer_t) override { return scalar(Value::Other, 0, false); }
    bool number_unsigned(number_unsigned_t u) override { return scalar(Value::Unsigned, u, false); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other, 0, false); }
    bool string(string_t&) override { return scalar(Value::Other, 0, false); }
    bool binary(binary_t&) override { return scalar(Value::Other, 0, false); }
    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override {
        // Depth 1 means the top array itself is closing: [2, true, null] has counted 3 and fails.
        if (depth_ == 1 && top_is_array && array_count != 4) return fail();
        return close();
    }
    bool key(string_t& k) override {
        // Keys of nested objects are passed over: in {"x": {"editor.tabSize": 2}} the inner key
        // comes at depth 2.
        if (depth_ != 1) return true;
        // An unknown key leaves -1, so its value is dropped.
        slot_ = -1;
        for (size_t i = 0; i < kKeys.size(); ++i)
            if (k == kKeys[i]) slot_ = static_cast<int>(i);
        if (slot_ >= 0) {
            // The key is what counts, so a second one fails even when the first held null.
            if (seen_[static_cast<size_t>(slot_)]) return fail();
            seen_[static_cast<size_t>(slot_)] = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

private:
    enum class Value { Null, Bool, Unsigned, Other };

    bool fail() {
        failed = true;
        return false;
    }

    // Picks the slot of the value now starting and uses it up. Call it once per value: in an array
    // each call counts an element. The fifth and later ones share slot 4, which is passed over
    // until end_array() fails the count.
    int target_slot() {
        if (depth_ != 1) return -1;
        if (top_is_array) {
            const size_t i = array_count++;
            return i < 4 ? static_cast<int>(i) : 4;
        }
        const int s = slot_;
        slot_ = -1;
        return s;
    }

    bool store(int slot, Value v, uint64_t u, bool b) {
        if (slot < 0) return true;
        if (slot >= 4) return true;  // a fifth array value; the count fails it at the end
        // Null leaves the setting unset, just like a missing key.
        if (v == Value::Null) return true;
        if (slot == 0) {
            // The size must fit 32 bits: 4294967295 is accepted, 4294967296 fails before the cast
            // could cut it to 0.
            if (v != Value::Unsigned || u > 0xFFFFFFFFull) return fail();
            out.tab_size = static_cast<uint32_t>(u);
            return true;
        }
        if (v != Value::Bool) return fail();
        // Entry 0 is a filler, as the tab size has returned above; the slot then serves as the
        // index.
        std::optional<bool>* flags[] = {nullptr, &out.insert_spaces, &out.trim_trailing_whitespace,
                                        &out.insert_final_newline};
        *flags[slot] = b;
        return true;
    }

    bool scalar(Value v, uint64_t u, bool b) {
        if (depth_ == 0) return fail();  // a bare value at the top
        return store(target_slot(), v, u, b);
    }

    // Asks for the slot before going deeper, so that the object or array counts as a value of its
    // parent. In [2, {}, true, true] the {} gets slot 1 and fails.
    bool open(bool array) {
        if (depth_ == 0) {
            top_is_array = array;
        } else if (int slot = target_slot(); slot >= 0 && slot < 4) {
            return fail();  // one of the four holding an object or array
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    size_t depth_ = 0;
    int slot_ = -1;
    std::array<bool, 4> seen_{};
};

}  // namespace

Json to_json(const EditorSettings& s) {
    Json j = Json::object();
    j["tab_size"] = s.tab_size;
    j["insert_spaces"] = s.insert_spaces;
    j["word_wrap"] = s.word_wrap;
    j["trim_trailing_whitespace"] = s.trim_trailing_whitespace;
    j["insert_final_newline"] = s.insert_final_newline;
    j["detected_from"] = s.detected_from;
    return j;
}

util::Expected<VscodeSettings> parse_vscode_settings(std::string_view text) {
    // The JSON library passes over a byte-order mark; this reader does not.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return util::err("expected value, found a byte-order mark");
    Reader r;
    // The last two arguments make text after the value an error and refuse comments.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &r, Json::input_format_t::json, true, false);
    if (!ok || r.failed) return util::err("invalid type: expected struct VscodeSettings");
    return r.out;
}

EditorSettings detect_editor_settings(const std::optional<std::filesystem::path>& config_home) {
    if (!config_home) return {};
    static constexpr std::array<std::pair<const char*, const char*>, 2> kFiles{
        {{"Cursor/User/settings.json", "cursor"}, {"Code/User/settings.json", "vscode"}}};
    // The order decides: a Cursor file holding just {} parses, so it wins with defaults and the VS
    // Code file is not looked at.
    for (const auto& [rel, word] : kFiles) {
        const std::string path = (*config_home / rel).string();
        auto text = util::read_outside_file(path, kMaxSettingsFile);
        if (!text || !util::is_valid_utf8(*text)) continue;
        auto parsed = parse_vscode_settings(*text);
        if (!parsed) continue;
        EditorSettings s;
        s.tab_size = parsed->tab_size.value_or(4);
        s.insert_spaces = parsed->insert_spaces.value_or(true);
        s.trim_trailing_whitespace = parsed->trim_trailing_whitespace.value_or(false);
        s.insert_final_newline = parsed->insert_final_newline.value_or(false);
        s.detected_from = word;
        return s;
    }
    return {};
}

EditorSettings detect_editor_settings() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A variable set to nothing counts as unset.
    if (xdg && *xdg) return detect_editor_settings(std::filesystem::path(xdg));
    auto home = util::home_dir();
    if (!home) return {};
    return detect_editor_settings(*home / ".config");
}

}  // namespace vantorel::files
