/*
 * Checks the command table against two golden lists and then sends calls through an IPC client to
 * see how names and arguments are judged. The table test reads the lists from the source tree, so
 * adding, moving or renaming a command, or changing its mode, means changing those files too. The
 * call tests compare whole error texts, since the wording is part of what the caller gets. Calls
 * with acceptable arguments are expected to end in a "not implemented yet" answer, which here
 * marks that the argument checks were passed.
 */
#include "dispatcher.hpp"
#include "fixtures/ipc_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace vantorel {
namespace {

using testing::IpcClient;
using util::Json;

// Blank lines are dropped, so a trailing one in a golden file does no harm. A file that cannot be
// opened gives an empty list, and the comparison with a filled table then fails.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

TEST(CommandTable, MatchesTheGoldenListOfNamesAndModes) {
    auto names = read_lines(VANTOREL_SOURCE_DIR "/tests/golden_command_names.txt");
    auto sync = read_lines(VANTOREL_SOURCE_DIR "/tests/golden_sync_commands.txt");
    std::vector<std::string> table_names;
    std::vector<std::string> table_sync;
    for (const auto& e : command_table()) {
        table_names.emplace_back(e.name);
        if (e.mode == CommandMode::Sync) table_sync.emplace_back(e.name);
    }
    // Compared in table order, so the golden list of names fixes the order of the table as well as
    // its contents.
    EXPECT_EQ(table_names, names);
    // Only the Sync names are sorted, so their golden file has to be in plain byte order whatever
    // the order of the table.
    std::sort(table_sync.begin(), table_sync.end());
    EXPECT_EQ(table_sync, sync);
    // A set drops repeats, so a smaller size means a name occurs twice. The first comparison would
    // miss that if the golden list held the same repeat.
    EXPECT_EQ(std::set<std::string>(table_names.begin(), table_names.end()).size(), table_names.size());
}

TEST(Dispatcher, NamesMatchExactlyOrNotAtAll) {
    IpcClient client;
    // Near misses of pty_kill: other case, a space at the end, another separator, one letter
    // short, one too many, and empty. None may be trimmed, folded or completed into a match.
    for (std::string name : {"Pty_kill", "pty_kill ", "pty-kill", "pty_kil", "pty_kill_", "", "PTY_KILL"}) {
        auto r = client.invoke(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, "Command " + name + " not found");
    }
}

struct ArgCase {
    const char* what;
    const char* command;
    Json payload;
    std::string error;
};

TEST(Dispatcher, ArgumentRules) {
    // A bad argument gives an "invalid args" error instead, so this text shows that the arguments
    // were accepted.
    const std::string nyi = "Command search_in_files is not implemented yet";
    // The second case has two faults, a missing path and a numeric query, and the error names
    // path. For an optional argument null counts as absent, while for a required one it is a type
    // error.
    const std::vector<ArgCase> cases = {
        {"missing key", "search_in_files", {{"path", "/tmp"}},
         "invalid args `query` for command `search_in_files`: command search_in_files missing required key query"},
        {"first bad argument is named", "search_in_files", {{"query", 3}},
         "invalid args `path` for command `search_in_files`: command search_in_files missing required key path"},
        {"null required", "search_in_files", {{"path", nullptr}, {"query", "x"}},
         "invalid args `path` for command `search_in_files`: invalid type: null, expected a string"},
        {"wrong type", "init_git_repo", {{"path", 42}},
         "invalid args `path` for command `init_git_repo`: invalid type: integer `42`, expected a string"},
        {"negative maxResults", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", -1}},
         "invalid args `maxResults` for command `search_in_files`: invalid value: integer `-1`, expected u64"},
        {"fractional maxResults", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", 1.5}},
         "invalid args `maxResults` for command `search_in_files`: invalid type: floating point `1.5`, expected u64"},
        {"string maxResults", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", "5"}},
         "invalid args `maxResults` for command `search_in_files`: invalid type: string \"5\", expected u64"},
        {"null optional", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", nullptr}}, nyi},
        {"absent optional", "search_in_files", {{"path", "/"}, {"query", "q"}}, nyi},
        {"extra keys ignored", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", 3}, {"zzz", true}}, nyi},
        {"no-argument command ignores payload", "health_check", {{"anything", 1}},
         "Command health_check is not implemented yet"},
    };
    IpcClient client;
    for (const auto& c : cases) {
        auto r = client.invoke(c.command, c.payload);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

}  // namespace
}  // namespace vantorel
