// Editor settings: the strict reader and the choice between the two files.
#include "files/editor_settings.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vantorel::files {
namespace {

using testing::TempDir;

struct ReadCase {
    const char* text;
    bool ok;
    // Empty means that the key was absent or null, which differs from a setting of 0.
    std::optional<uint32_t> tab_size;
    std::optional<bool> insert_spaces;
};

TEST(EditorSettings, StrictReaderTable) {
    // The limits follow uint32_t: 4294967295 is read and 4294967296 is refused, not wrapped to 0.
    // The array rows give the fields by position, with tab size first and insert spaces second,
    // and exactly four entries are needed. Only top-level keys count, so a tab size inside
    // "[python]" changes nothing.
    const std::vector<ReadCase> cases{
        {"{}", true, {}, {}},
        {" \t\r\n{\"editor.tabSize\": 2, \"editor.insertSpaces\": false}\n", true, 2, false},
        {"{\"editor.tabSize\": null}", true, {}, {}},
        {"{\"editor.tabSize\": 0}", true, 0, {}},
        {"{\"editor.tabSize\": 4294967295}", true, 4294967295u, {}},
        {"{\"editor.tabSize\": 4294967296}", false, {}, {}},
        {"{\"editor.tabSize\": \"2\"}", false, {}, {}},
        {"{\"editor.tabSize\": 2.0}", false, {}, {}},
        {"{\"editor.tabSize\": 2e0}", false, {}, {}},
        {"{\"editor.tabSize\": -1}", false, {}, {}},
        {"{\"editor.tabSize\": {}}", false, {}, {}},
        {"{\"editor.insertSpaces\": 1}", false, {}, {}},
        {"{\"editor.tab\\u0053ize\": 8}", true, 8, {}},  // escapes resolved before the compare
        {"{\"Editor.TabSize\": 8}", true, {}, {}},
        {"{\"[python]\": {\"editor.tabSize\": 8}, \"editor.wordWrap\": \"on\"}", true, {}, {}},
        {"{\"editor.insertSpaces\": true, \"editor.insertSpaces\": true}", false, {}, {}},
        {"// c\n{}", false, {}, {}},
        {"{\"editor.tabSize\": 2,}", false, {}, {}},
        {"\xEF\xBB\xBF{}", false, {}, {}},
        {"{} x", false, {}, {}},
        {"", false, {}, {}},
        {"\f{}", false, {}, {}},
        {"[3, true, null, false]", true, 3, true},
        {"[3, true, null]", false, {}, {}},
        {"[3, true, null, false, 1]", false, {}, {}},
        {"[\"3\", true, null, false]", false, {}, {}},
        {"3", false, {}, {}},
    };
    for (const auto& c : cases) {
        auto r = parse_vscode_settings(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        // Refused texts have no settings to compare; the empty fields in their rows only fill the
        // table.
        if (!r) continue;
        EXPECT_EQ(r->tab_size, c.tab_size) << c.text;
        EXPECT_EQ(r->insert_spaces, c.insert_spaces) << c.text;
    }
}

TEST(EditorSettings, CursorFirstThenVscodeThenDefaults) {
    TempDir cfg;
    const EditorSettings defaults{};
    // An empty config folder and no config folder at all lead to the same defaults.
    EXPECT_EQ(detect_editor_settings(cfg.path()), defaults);
    EXPECT_EQ(detect_editor_settings(std::nullopt), defaults);
    EXPECT_EQ(to_json(defaults).dump(),
              R"({"tab_size":4,"insert_spaces":true,"word_wrap":false,"trim_trailing_whitespace":false,)"
              R"("insert_final_newline":false,"detected_from":"none"})");

    // No Cursor file exists yet, so the choice falls to this one.
    cfg.write_file("Code/User/settings.json",
                   R"({"editor.tabSize": 2, "files.trimTrailingWhitespace": true, "files.insertFinalNewline": true,)"
                   R"( "editor.wordWrap": "on"})");
    auto vs = detect_editor_settings(cfg.path());
    EXPECT_EQ(vs.detected_from, "vscode");
    EXPECT_EQ(vs.tab_size, 2u);
    EXPECT_TRUE(vs.trim_trailing_whitespace);
    EXPECT_TRUE(vs.insert_final_newline);
    // The text "on" for editor.wordWrap does not switch the flag; it keeps its default.
    EXPECT_FALSE(vs.word_wrap);

    // The comment and the comma before the brace each make this invalid for the strict reader, so
    // its tab size of 3 must not show up.
    cfg.write_file("Cursor/User/settings.json", "{\"editor.tabSize\": 3, // tabs\n}");
    EXPECT_EQ(detect_editor_settings(cfg.path()).detected_from, "vscode");  // unparseable Cursor file passed over
    // An empty object is readable and therefore wins. The files are not merged: the tab size goes
    // back to the default 4 although the other file still says 2.
    cfg.write_file("Cursor/User/settings.json", "{}");
    EditorSettings cursor{};
    cursor.detected_from = "cursor";
    EXPECT_EQ(detect_editor_settings(cfg.path()), cursor);
}

}  // namespace
}  // namespace vantorel::files
