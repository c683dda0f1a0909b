/*
 * Builds the authority from the program's command names and asks it which caller may run which
 * command. keys_of turns a Kind into full command keys, and CallerTable puts those keys to each
 * caller row, so a row states a whole policy in three flags. The other authority tests look at
 * what lies behind the answers: entry counts, matching entries, denials and global scopes.
 * Wildcard and origin patterns are tested apart from the grants.
 */
#include "context/acl.hpp"
#include "program/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantorel::context {
namespace {

using util::Json;

// Both holds keys that windows other than main and localhost pages can run too. MainOnly and Own
// need the local page of the main window, and no caller may run a key of Unlisted.
enum class Kind { Both, MainOnly, Own, Unlisted };

struct Caller {
    const char* what;
    const char* window;
    const char* webview;
    bool local;
    const char* url;
    bool both, main_only, own;  // expected: runs
};

// Every command key of one kind.
std::vector<std::string> keys_of(Kind kind) {
    std::vector<std::string> out;
    const auto add_sets = [&](std::span<const GrantSet> sets) {
        for (const auto& s : sets)
            for (auto c : s.commands) out.push_back(plugin_key(s.group, c));
    };
    switch (kind) {
        case Kind::Both: add_sets(commands_of_both_grants()); break;
        case Kind::MainOnly: add_sets(commands_of_main_only()); break;
        case Kind::Own:
            out = program::command_names();
            break;
        case Kind::Unlisted:
            // Near misses matter here: a listed group with an unlisted command, a changed letter
            // case, a trailing space or an extra part must not pass for a granted key. The lone *
            // shows that a key is not taken as a pattern.
            out = {"plugin:window|set_title", "plugin:fs|remove", "plugin:fs|write_file",
                   "plugin:sql|drop", "plugin:shell|execute", "plugin:nosuch|thing",
                   "no_such_command", "Spawn_agent", "spawn_agent ", "plugin:app|version|x",
                   "plugin:APP|version", "", "plugin:", "*"};
            break;
    }
    return out;
}

TEST(Authority, CallerTable) {
    auto authority = build_authority(program::command_names());
    ASSERT_TRUE(authority) << authority.error();
    const Caller callers[] = {
        {"main window, local page", "main", "main", true, "", true, true, true},
        {"other window, local page", "preview-1", "preview-1", true, "", true, false, false},
        {"other window with web view main, local", "settings", "main", true, "", true, false, false},
        {"label that only starts like main", "main2", "main2", true, "", true, false, false},
        {"preview, localhost dev server", "preview-1", "preview-1", false,
         "http://localhost:5173/some/deep/path?q=1#frag", true, false, false},
        {"preview, localhost without port", "preview-2", "preview-2", false, "http://localhost/", true,
         false, false},
        {"preview, localhost upper case", "p", "p", false, "HTTP://LocalHost:8080/", true, false, false},
        {"main window showing a localhost page", "main", "main", false, "http://localhost:3000/", true,
         false, false},
        {"https on localhost", "preview-1", "preview-1", false, "https://localhost:5173/", false, false,
         false},
        {"127.0.0.1", "preview-1", "preview-1", false, "http://127.0.0.1:5173/", false, false, false},
        {"ipv6 loopback", "preview-1", "preview-1", false, "http://[::1]:5173/", false, false, false},
        {"host that starts with localhost", "preview-1", "preview-1", false,
         "http://localhost.example.com:80/", false, false, false},
        {"localhost only in the path", "main", "main", false, "http://example.com/localhost:1/", false,
         false, false},
        {"other remote page in main", "main", "main", false, "https://example.com/", false, false,
         false},
        {"unparsable remote address", "main", "main", false, "not a url", false, false, false},
        {"remote page claiming nothing", "main", "main", false, "", false, false, false},
    };
    for (const auto& c : callers) {
        SCOPED_TRACE(c.what);
        const std::pair<Kind, bool> kinds[] = {
            {Kind::Both, c.both}, {Kind::MainOnly, c.main_only}, {Kind::Own, c.own}, {Kind::Unlisted, false}};
        for (const auto& [kind, expected] : kinds) {
            for (const auto& key : keys_of(kind)) {
                CallerInfo info{key, c.window, c.webview, c.local, c.url};
                EXPECT_EQ(authority->allowed(info), expected) << key;
            }
        }
    }
}

TEST(Authority, TablesHoldBothListsAndEveryOwnCommand) {
    auto a = build_authority(program::command_names());
    ASSERT_TRUE(a);
    EXPECT_EQ(keys_of(Kind::Both).size(), 114u);
    EXPECT_EQ(keys_of(Kind::MainOnly).size(), 55u);
    EXPECT_EQ(keys_of(Kind::Own).size(), 98u);
    // The table is keyed by command, so the sum 114 + 55 + 98 = 267 is reached only if no key
    // occurs twice within or across the three groups.
    EXPECT_EQ(a->allowed_commands.size(), 114u + 55u + 98u);
    EXPECT_TRUE(a->denied_commands.empty());
    EXPECT_TRUE(a->command_scopes.empty());
    EXPECT_TRUE(a->own_commands_checked);
    for (const auto& [key, entries] : a->allowed_commands) {
        for (const auto& e : entries) {
            EXPECT_EQ(e.windows.size(), 1u) << key;
            EXPECT_TRUE(e.webviews.empty()) << key;
            EXPECT_FALSE(e.scope.has_value()) << key;
            if (e.remote) {
                EXPECT_EQ(e.remote->source, "http://localhost:*");
            }
        }
    }
    // A main-only key has a single entry. A key of both grants has three: the main window and
    // every window for local pages, plus one for localhost pages.
    EXPECT_EQ(a->allowed_commands.at("plugin:sql|select").size(), 1u);
    EXPECT_EQ(a->allowed_commands.at("plugin:event|listen").size(), 3u);
    EXPECT_EQ(a->allowed_commands.at("spawn_agent").size(), 1u);
    EXPECT_EQ(a->manifests.size(), 22u);
}

TEST(Authority, ResolveAnswersTheMatchingEntries) {
    auto a = build_authority(program::command_names());
    ASSERT_TRUE(a);
    auto main_hits = a->resolve({"plugin:os|arch", "main", "main", true, ""});
    ASSERT_EQ(main_hits.size(), 2u);  // main-window and every-window local entries
    auto remote_hits = a->resolve({"plugin:os|arch", "preview", "preview", false, "http://localhost:1/"});
    ASSERT_EQ(remote_hits.size(), 1u);
    EXPECT_TRUE(remote_hits[0]->remote.has_value());
    EXPECT_TRUE(a->resolve({"plugin:sql|select", "preview", "preview", false, "http://localhost:1/"}).empty());
}

TEST(Authority, DeniedTableWinsOverAnAllowedEntry) {
    auto a = build_authority(program::command_names());
    ASSERT_TRUE(a);
    // The denied entry is a copy of an allowed one, so the same caller matches in both tables.
    // Denial works per key: plugin:os|version stays allowed.
    a->denied_commands["plugin:os|arch"].push_back(a->allowed_commands.at("plugin:os|arch").front());
    EXPECT_FALSE(a->allowed({"plugin:os|arch", "main", "main", true, ""}));
    EXPECT_TRUE(a->allowed({"plugin:os|version", "main", "main", true, ""}));
}

TEST(Authority, GlobalScopesOfFsAndOpener) {
    auto a = build_authority(program::command_names());
    ASSERT_TRUE(a);
    ASSERT_EQ(a->global_scopes.size(), 2u);
    EXPECT_EQ(a->global_scopes[0].first, "fs");
    EXPECT_EQ(a->global_scopes[1].first, "opener");
    const Scope* fs = a->global_scope("fs");
    ASSERT_NE(fs, nullptr);
    // fs has a scope with empty lists, which is not the same as sql below, where no scope exists
    // and the lookup gives null.
    EXPECT_TRUE(fs->allow.empty());
    EXPECT_TRUE(fs->deny.empty());
    const Scope* opener = a->global_scope("opener");
    ASSERT_NE(opener, nullptr);
    const std::vector<Json> allow = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                     Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
    EXPECT_EQ(opener->allow, allow);
    EXPECT_TRUE(opener->deny.empty());
    EXPECT_EQ(a->global_scope("sql"), nullptr);
}

TEST(Authority, RefusalNamesTheKeyAsCalled) {
    EXPECT_EQ(not_allowed_message("plugin:sql|select"), "Command plugin:sql|select not allowed by ACL");
    EXPECT_EQ(not_allowed_message("spawn_agent"), "Command spawn_agent not allowed by ACL");
    // The key is placed between two fixed spaces, so an empty one leaves both next to each other.
    EXPECT_EQ(not_allowed_message(""), "Command  not allowed by ACL");
}

struct Wild {
    const char* pattern;
    const char* text;
    bool match;
};

TEST(WildcardMatch, ShellStylePatterns) {
    // The pattern has to cover the whole text, and letter case counts. A star may stand for
    // nothing, a question mark takes exactly one character, and an unclosed bracket is an ordinary
    // character. For a*b*c, abbbc fits with the stars taking nothing and bb, while acb fails
    // because no c follows its b.
    const Wild cases[] = {
        {"main", "main", true},        {"main", "Main", false},     {"main", "main2", false},
        {"main", "", false},           {"*", "", true},             {"*", "preview-abc", true},
        {"preview-*", "preview-1", true}, {"preview-*", "preview", false}, {"*-*", "a-b-c", true},
        {"?", "a", true},              {"?", "", false},            {"p?v", "pxv", true},
        {"[ab]x", "bx", true},         {"[ab]x", "cx", false},      {"[!ab]x", "cx", true},
        {"[a-c]", "b", true},          {"[a-c]", "d", false},       {"[", "[", true},
        {"\\*", "*", true},            {"\\*", "a", false},         {"a*b*c", "abbbc", true},
        {"a*b*c", "acb", false},       {"", "", true},              {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    }
}

TEST(OriginPattern, ParsesTheLocalhostPatternAndRejectsBrokenOnes) {
    auto p = OriginPattern::parse("http://localhost:*");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "http");
    EXPECT_EQ(p->host, "localhost");
    EXPECT_EQ(p->port, "*");
    // No path in the pattern means that any path matches, as the deep path in CallerTable shows.
    EXPECT_EQ(p->path, "");
    // In order: no scheme separator, an empty scheme, an empty host, and user information before
    // the host.
    for (const char* bad : {"localhost:*", "://x", "http://", "http://user@localhost:*"}) {
        EXPECT_FALSE(OriginPattern::parse(bad)) << bad;
    }
    auto with_path = OriginPattern::parse("http://localhost:*/app/*");
    ASSERT_TRUE(with_path);
    EXPECT_TRUE(with_path->matches("http://localhost:1/app/x"));
    EXPECT_FALSE(with_path->matches("http://localhost:1/other"));
}

}  // namespace
}  // namespace vantorel::context
