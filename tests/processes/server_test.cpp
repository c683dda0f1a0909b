// Dev servers as processes: a fake server found through an injected search
// path, started, read, stopped and reaped.
#include "processes/server.hpp"

#include "processes/detect.hpp"

#include "checkpoint/service.hpp"
#include "git/changes.hpp"
#include "workstreams/worktree.hpp"
#include "git/await.hpp"

#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"
#include "sys/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace vantorel::processes::server {
namespace {

using namespace std::chrono_literals;
using testing::RecordedEvent;
using util::Json;

// A zombie counts as gone: it no longer runs, and a grandchild whose parent died stays in that
// state until whoever adopted it reaps it.
bool gone(pid_t pid) {
    auto info = sys::proc_info(pid);
    return !info || info->state == 'Z';
}

// Looks before it checks the limit, so an already dead process passes even with a limit of zero.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Runs real processes against one shared process table. Most tests start the fake-dev program in a
// temporary working folder and then follow the server through the recorded events, the table and
// the pid file.
class DevServers : public ::testing::Test {
protected:
    DevServers() { client_.app().state().manage(table_); }

    util::Expected<void> start(const std::string& command, const std::string& project = "p1") {
        return start_dev_server(client_.handle(), table_, project, command, dir_.str(), options_);
    }
    std::vector<Json> events_of(const std::string& project) {
        std::vector<Json> out;
        for (const auto& e : client_.events().named(kEventName))
            if (e.payload["projectId"] == project) out.push_back(e.payload);
        return out;
    }
    // Matches the exact content in events of any project, including those recorded before the
    // call. With several projects, or a text that repeats, another run can satisfy it.
    bool saw(const std::string& content, std::chrono::milliseconds limit = 10s) {
        return client_.events().wait_until(
            [&](const std::vector<RecordedEvent>& all) {
                for (const auto& e : all)
                    if (e.name == kEventName && e.payload["content"] == content) return true;
                return false;
            },
            limit);
    }
    // Waits about five seconds (500 rounds of 10 ms) for fake-dev.pids. Both numbers must parse,
    // so a file that is still being written is read again. {0, 0} means they did not come, and
    // callers must rule that out before using the pids.
    std::pair<pid_t, pid_t> pids() {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(dir_ / "fake-dev.pids");
            pid_t leader = 0, grandchild = 0;
            if (in >> leader >> grandchild) return {leader, grandchild};
            std::this_thread::sleep_for(10ms);
        }
        return {0, 0};
    }
    // Both maps must be empty, the one for running servers and the one for those still ending. The
    // look is repeated for about ten seconds, because an exit event may be seen before the entries
    // are removed.
    bool table_empty() {
        for (int i = 0; i < 500; ++i) {
            if ((**table_->pids.lock()).empty() && (**table_->ending.lock()).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testing::LogCapture log_;
    testing::IpcClient client_;
    std::shared_ptr<DevServerProcesses> table_ = std::make_shared<DevServerProcesses>();
    testing::TempDir dir_;
    // Built from dir_, so it must stay declared after it. The first value is the search path,
    // which lets fake-dev be found without changing PATH.
    StartOptions options_{std::string(VANTOREL_FIXTURES_DIR), dir_.str()};
};

// Follows one server from start to exit, first waiting for fixed points and then checking their
// order by index in the recorded list.
TEST_F(DevServers, StartReadyOutputStopStoppedAndTheGroupIsGone) {
    table_->error_monitoring->store(true);
    ASSERT_TRUE(start("fake-dev --stream=err"));
    ASSERT_TRUE(saw("done"));
    // The streams have readers of their own: the ready line may still be on its way.
    ASSERT_TRUE(client_.events().wait_until(
        [](const std::vector<RecordedEvent>& all) {
            for (const auto& e : all)
                if (e.name == kEventName && e.payload["eventType"] == "output" &&
                    e.payload["content"].get<std::string>().find("http://localhost:") != std::string::npos)
                    return true;
            return false;
        },
        10s));
    auto [leader, grandchild] = pids();
    ASSERT_GT(grandchild, 0);

    // Ignores SIGTERM, so it takes the SIGKILL after the grace.
    ASSERT_TRUE(stop_dev_server(client_.handle(), table_, "p1", 300ms));
    // A death by signal has no exit code and is reported as -1.
    ASSERT_TRUE(saw("Process exited with code -1"));
    // The grandchild is not this process's own child, so it gets time to disappear; the leader's
    // exit has already been reported and is checked without waiting.
    EXPECT_TRUE(gone_within(grandchild, 10s)) << "the grandchild outlived its group";
    EXPECT_TRUE(gone(leader));
    EXPECT_TRUE(table_empty()) << "entries left after the group went";

    // The two streams are not ordered against each other: the fixed points are.
    auto events = events_of("p1");
    // Gives the index of the first match, or the number of events when nothing matches, which is
    // why ready is compared with n before it is used as an index.
    const auto at = [&](auto pred) {
        return std::find_if(events.begin(), events.end(), pred) - events.begin();
    };
    const auto content_at = [&](const std::string& c) { return at([&](const Json& e) { return e["content"] == c; }); };
    const auto ready = at([](const Json& e) { return e["eventType"] == "ready"; });
    const auto ready_line = at([](const Json& e) {
        return e["eventType"] == "output" && e["content"].get<std::string>().find("http://localhost:") != std::string::npos;
    });
    const auto n = static_cast<long>(events.size());
    ASSERT_LT(ready, n);
    EXPECT_EQ(events.front()["content"], "Starting: fake-dev --stream=err");
    EXPECT_LT(ready, ready_line) << "ready comes before its line";
    EXPECT_LT(std::max(ready_line, content_at("done")), content_at("Server stopped"));
    EXPECT_LT(content_at("Server stopped"), content_at("SIGTERM ignored for 100000s"));
    EXPECT_EQ(content_at("Process exited with code -1"), n - 1);
    EXPECT_EQ(events[ready]["url"], "http://localhost:" + std::to_string(events[ready]["port"].get<int>()));
    EXPECT_LT(content_at("bad \xEF\xBF\xBD byte"), n) << "the invalid byte is replaced, reading goes on";
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["eventType"] == "ready"; }), 1);

    const auto errors = client_.events().named(kErrorEventName);
    // Three error lines fold into one entry, and an event goes out for each with the count so far:
    // 1, 2, 3.
    ASSERT_EQ(errors.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(errors[i].payload["count"], i + 1);
}

TEST_F(DevServers, ItsOwnExitIsReportedWithItsCode) {
    ASSERT_TRUE(start("fake-dev --exit=3"));
    ASSERT_TRUE(saw("Process exited with code 3"));
    EXPECT_TRUE(table_empty());
}

// A server that ends at once on SIGTERM: its exit report still comes after
// "Server stopped", so the panel ends on the exit report.
TEST_F(DevServers, TheExitReportOfAServerEndingAtOnceComesAfterServerStopped) {
    // The stop request and the process's exit are reported independently, so one pass could get
    // the order right by luck; ten make a wrong order more likely to show. Each round has its own
    // project name, which keeps events_of from picking up earlier stops.
    for (int round = 0; round < 10; ++round) {
        const std::string project = "quick" + std::to_string(round);
        ASSERT_TRUE(start("fake-dev --linger=0", project));
        // saw would not do here, since it ignores the project and an earlier round's done would
        // satisfy it.
        ASSERT_TRUE(client_.events().wait_until(
            [&](const std::vector<RecordedEvent>& all) {
                for (const auto& e : all)
                    if (e.name == kEventName && e.payload["projectId"] == project && e.payload["content"] == "done")
                        return true;
                return false;
            },
            10s));
        ASSERT_TRUE(stop_dev_server(client_.handle(), table_, project, 300ms));
        ASSERT_TRUE(client_.events().wait_until(
            [&](const std::vector<RecordedEvent>& all) {
                for (const auto& e : all)
                    if (e.name == kEventName && e.payload["projectId"] == project &&
                        e.payload["content"].get<std::string>().starts_with("Process exited"))
                        return true;
                return false;
            },
            10s));
        // The server's own lines have readers of their own and may follow;
        // the panel's state comes from the "stopped" events alone.
        std::vector<Json> stops;
        for (const auto& e : events_of(project))
            if (e["eventType"] == "stopped") stops.push_back(e);
        ASSERT_EQ(stops.size(), 2u);
        EXPECT_EQ(stops.front()["content"], "Server stopped");
        EXPECT_TRUE(stops.back()["content"].get<std::string>().starts_with("Process exited")) << stops.back().dump();
    }
}

TEST_F(DevServers, ASecondStartIsRefusedAndStartsNothing) {
    ASSERT_TRUE(start("fake-dev"));
    std::this_thread::sleep_for(100ms);
    auto second = start("fake-dev --stream=err");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Dev server already running for this project");
    EXPECT_EQ(client_.events().named(kEventName).front().payload["content"], "Starting: fake-dev");
    size_t starting = 0;
    for (const auto& e : events_of("p1")) starting += e["eventType"] == "starting";
    EXPECT_EQ(starting, 1u);
    ASSERT_TRUE(stop_dev_server(client_.handle(), table_, "p1", 100ms));
    ASSERT_TRUE(saw("Process exited with code -1"));
}

// A stopped run lives on for a while after its project can be started again, so its cleanup meets
// the next run's entry under the same key and must tell the two apart.
TEST_F(DevServers, AnEarlierRunsWaiterLeavesALaterRunAlone) {
    // Ends on SIGTERM only after two seconds, while its successor already runs.
    ASSERT_TRUE(start("fake-dev --linger=2"));
    ASSERT_TRUE(saw("done"));
    // The grace of ten seconds is longer than the two the server lingers, so it can end by itself
    // before a SIGKILL is due.
    ASSERT_TRUE(stop_dev_server(client_.handle(), table_, "p1", 10s));
    ASSERT_TRUE(start("fake-dev --exit=0 --linger=0", "p2"));  // another project is not held up
    ASSERT_TRUE(start("fake-dev"));
    // p2 exits with 0 without being stopped. The loop below then gives the first run up to 100
    // rounds of 50 ms to leave the ending map.
    ASSERT_TRUE(saw("Process exited with code 0", 15s));
    // The first run's waiter has run by now; the second run is still recorded.
    for (int i = 0; i < 100 && !(**table_->ending.lock()).empty(); ++i) std::this_thread::sleep_for(50ms);
    {
        // The block ends the lock's life before table_empty locks the same map again.
        auto guard = table_->pids.lock();
        ASSERT_TRUE(guard);
        EXPECT_TRUE((*guard)->contains("p1")) << "an earlier run removed the later run's entry";
    }
    ASSERT_TRUE(stop_dev_server(client_.handle(), table_, "p1", 100ms));
    EXPECT_TRUE(table_empty());
}

// Each case fails before a server runs, so no event may go out and no entry may stay behind; the
// final stop shows the latter by finding nothing to stop.
TEST_F(DevServers, FailuresBeforeTheProcessStarts) {
    struct Case {
        const char* command;
        std::string cwd;
        std::string error;
    };
    const std::string missing = (dir_ / "missing").string();
    // White space alone splits into no words. bin/dev names a path that does not exist in the
    // folder. In the last case the program is found but the working folder is missing, so the
    // failure comes from the spawn itself.
    const std::vector<Case> cases = {
        {" \t ", dir_.str(), "Empty command"},
        {"bin/dev", dir_.str(), "Cannot find 'bin/dev': "},
        {"no-such-program-here", dir_.str(), "Cannot find 'no-such-program-here': "},
        {"fake-dev", missing, "Failed to spawn: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = start_dev_server(client_.handle(), table_, "p1", c.command, c.cwd, options_);
        ASSERT_FALSE(r) << c.command;
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_TRUE(client_.events().named(kEventName).empty());
    auto stop = stop_dev_server(client_.handle(), table_, "p1");
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "No dev server running for this project");
}

TEST_F(DevServers, ThePortWordsAreAppendedToEveryCommand) {
    dir_.write_script("bin/echo-args", "echo \"args: $*\"\n");
    options_.search_path = (dir_ / "bin").string();
    ASSERT_TRUE(start("echo-args run  dev"));
    ASSERT_TRUE(client_.events().wait_until([](const std::vector<RecordedEvent>& all) {
        for (const auto& e : all) {
            const std::string c = e.payload.value("content", "");
            // The prefix is 21 characters long, so the substring starts at the port. The test
            // passes no port of its own, hence just a check for more than 0.
            if (c.starts_with("args: run dev --port ")) return std::stoi(c.substr(21)) > 0;
        }
        return false;
    }));
}

// npm 7 and later took "--port" for itself and handed the number to the
// script; each runner's script must see the two words and nothing else.
TEST_F(DevServers, AnNpmScriptGotThePortAsAStrayArgument) {
    const char* path = std::getenv("PATH");
    if (!path || !sys::find_program("node", path)) GTEST_SKIP() << "no node";
    testing::ScopedEnv env;
    // The runners keep settings and caches under HOME, so they get one inside the temporary
    // folder.
    env.set("HOME", (dir_ / "home").string());
    std::filesystem::create_directories(dir_ / "home");
    options_.search_path = path;
    struct Runner {
        const char* name;
        // Null for npm, which detection chooses when no lock file is present.
        const char* lock_file;  // what detection reads the runner from
    };
    const std::vector<Runner> runners = {{"npm", nullptr}, {"pnpm", "pnpm-lock.yaml"}, {"yarn", "yarn.lock"},
                                         {"bun", "bun.lock"}};
    int ran = 0;
    for (const auto& r : runners) {
        if (!sys::find_program(r.name, path)) continue;
        const std::string project = std::string("p-") + r.name;
        const auto folder = dir_ / project;
        std::filesystem::create_directories(folder);
        // The script's PORT=4321 is there for detection to read. The port words appended at start
        // go to args.js, which prints what follows node and the script path.
        dir_.write_file(project + "/package.json",
                        R"({"name":"x","version":"1.0.0","scripts":{"dev":"PORT=4321 node args.js"}})");
        dir_.write_file(project + "/args.js", "console.log('argv ' + JSON.stringify(process.argv.slice(2)))\n");
        if (r.lock_file) dir_.write_file(project + "/" + r.lock_file, "");
        const auto detected = detect::detect_dev_server(folder.string());
        ASSERT_TRUE(detected) << r.name;
        EXPECT_EQ(detected->port, 4321) << r.name << ": the port comes from the script text";
        ASSERT_TRUE(start_dev_server(client_.handle(), table_, project, detected->command, folder.string(), options_))
            << r.name;
        std::string seen;
        // The result is not checked: after a timeout seen is still empty and the match below fails
        // with the runner's name.
        client_.events().wait_until(
            [&](const std::vector<RecordedEvent>& all) {
                for (const auto& e : all) {
                    const std::string c = e.payload.value("content", "");
                    if (e.payload.value("projectId", "") == project && c.starts_with("argv ")) return seen = c, true;
                }
                return false;
            },
            60s);
        // Exactly two arguments may arrive; a third word such as a stray -- would break the match.
        EXPECT_TRUE(std::regex_match(seen, std::regex(R"(argv \["--port","[0-9]+"\])"))) << r.name << ": " << seen;
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "no package runner";
}

// A project's `.gitignore` says `node_modules/`, which matches no link: the
// link a start makes in a worktree showed as `?? node_modules`, a checkpoint
// committed it and the merge then replaced the project's own packages.
TEST_F(DevServers, TheSharedPackagesLinkNeverReachesGit) {
    // Two projects side by side: in webapp node_modules is an ignored folder, in tracking a file
    // under version control. The link must stay out of git in the first without hiding the user's
    // edit in the second.
    testing::GitRepos repos;
    const auto project = repos.init("webapp");
    repos.write(project / ".gitignore", "node_modules/\n");
    repos.commit_all(project, "ignore the packages");
    repos.write(project / "node_modules/left-pad/index.js", "module.exports = 1\n");
    const auto worktree = repos.add_workstream(project, "header");
    // A second project tracks a file of that name; it stays its own.
    const auto tracked = repos.init("tracking");
    repos.write(tracked / "node_modules", "tracked\n");
    repos.commit_all(tracked, "a file named node_modules");
    const auto tracked_wt = repos.add_workstream(tracked, "own");
    repos.write(tracked_wt / "node_modules", "edited\n");

    // Taken before the start and with ignored files listed, so anything the start adds to the
    // project checkout shows up in the comparison.
    const std::string project_root_entries = repos.git(project, {"status", "--porcelain", "--ignored"});
    for (const auto& [id, folder] : {std::pair{"webapp", worktree}, std::pair{"tracking", tracked_wt}}) {
        ASSERT_TRUE(start_dev_server(client_.handle(), table_, id, "fake-dev --exit=0", folder.string(), options_));
    }
    // Either of the two servers satisfies this; table_empty then waits for both.
    ASSERT_TRUE(saw("Process exited with code 0"));
    ASSERT_TRUE(table_empty());
    ASSERT_EQ(std::filesystem::read_symlink(worktree / "node_modules"), project / "node_modules");
    EXPECT_EQ(repos.read(tracked_wt / "node_modules"), "edited\n");

    const auto names_node_modules = [](std::string_view text) {
        return text.find("node_modules") != std::string_view::npos;
    };
    EXPECT_FALSE(names_node_modules(repos.git(worktree, {"status", "--porcelain"})));
    // The tracked file must still show as changed: keeping the link out must not hide a file git
    // already follows.
    EXPECT_TRUE(names_node_modules(repos.git(tracked_wt, {"status", "--porcelain"})));
    EXPECT_EQ(repos.git(project, {"status", "--porcelain", "--ignored"}), project_root_entries)
        << "the project checkout sees nothing new";

    auto& git = *git::runner();
    auto changes = testing::await(git::changes::worktree_changes(git, worktree.string()));
    ASSERT_TRUE(changes);
    EXPECT_FALSE(names_node_modules(git::changes::to_json(*changes).dump()));
    auto stats = testing::await(git::changes::diff_stats(git, worktree.string()));
    ASSERT_TRUE(stats);
    EXPECT_FALSE(names_node_modules(git::changes::to_json(*stats).dump()));

    // A checkpoint, a stage of everything and a commit: none of it holds the link.
    std::atomic<bool> stopped{false};
    for (const auto& folder : {worktree, tracked_wt}) {
        auto saved = testing::await(checkpoint::save_worktree(git, folder.string(), stopped, std::chrono::seconds(0)));
        EXPECT_EQ(saved.status, checkpoint::SaveStatus::Committed) << folder;
    }
    repos.write(worktree / "more.txt", "more\n");
    ASSERT_TRUE(testing::await(git::changes::stage_all(git, worktree.string())));
    ASSERT_TRUE(testing::await(git::changes::commit_staged(git, worktree.string(), "more")));
    // Lists the names from the commits in the branch's history, so the checkpoint above is covered
    // as well as this commit.
    EXPECT_FALSE(names_node_modules(repos.git(worktree, {"log", "--name-only", "--format="})));
    EXPECT_EQ(repos.git(tracked_wt, {"show", "HEAD:node_modules"}), "edited\n");

    // A link left by an earlier start, before the entry was written, is kept out too.
    const auto exclude = project / testing::trimmed(repos.git(project, {"rev-parse", "--git-path", "info/exclude"}));
    // Overwrites the exclude file and so drops the entry for the link, which is still on disk. Git
    // then lists the link again, and the next start must add the entry although it has no link to
    // make.
    std::ofstream(exclude, std::ios::trunc) << "/.vantorel/\n";
    ASSERT_TRUE(names_node_modules(repos.git(worktree, {"status", "--porcelain"})));
    ASSERT_TRUE(start_dev_server(client_.handle(), table_, "webapp", "fake-dev --exit=0", worktree.string(), options_));
    ASSERT_TRUE(table_empty());
    EXPECT_FALSE(names_node_modules(repos.git(worktree, {"status", "--porcelain"})));
}

// npm parses the words after a package's name as its own options too.
TEST(PortWords, NpmExecGotNoDashesBeforeThePortWords) {
    using Words = std::vector<std::string>;
    // After exec, x and run, npm needs a -- before the port words, or it would take them as its
    // own options; one already present is not doubled. The subcommand is found behind leading
    // options such as --yes, and npm is recognised by a full path too. npm install, pnpm and npx
    // get the words without the dashes.
    const std::vector<std::pair<Words, Words>> cases = {
        {{"npm", "exec", "vite"}, {"npm", "exec", "vite", "--", "--port", "5173"}},
        {{"npm", "x", "vite"}, {"npm", "x", "vite", "--", "--port", "5173"}},
        {{"/usr/bin/npm", "--yes", "exec", "next", "dev"}, {"/usr/bin/npm", "--yes", "exec", "next", "dev", "--", "--port", "5173"}},
        {{"npm", "exec", "--", "vite"}, {"npm", "exec", "--", "vite", "--port", "5173"}},
        {{"npm", "run", "dev"}, {"npm", "run", "dev", "--", "--port", "5173"}},
        {{"npm", "install"}, {"npm", "install", "--port", "5173"}},
        {{"pnpm", "exec", "vite"}, {"pnpm", "exec", "vite", "--port", "5173"}},
        {{"npx", "vite"}, {"npx", "vite", "--port", "5173"}},
    };
    for (const auto& [given, want] : cases) {
        Words words = given;
        append_port(words, 5173);
        EXPECT_EQ(words, want) << ::testing::PrintToString(given);
    }
}

TEST(NodeModulesLink, NearestOwnAncestorWithinTheLimit) {
    testing::TempDir dir;
    dir.make_dir("project/node_modules");
    // The .git folder marks the top of a repository. The modules lie beside it here, so the top
    // folder itself must still be searched.
    dir.make_dir("project/.git");
    dir.make_dir("project/wt/a/b");
    dir.make_dir("outside/node_modules");
    dir.make_dir("outside/repo/.git");
    dir.make_dir("outside/repo/sub");
    dir.make_dir("has/node_modules");
    dir.write_file("has/app/node_modules", "a file");

    // The search goes up from b over a and wt to project, the nearest folder with modules. The
    // result names the target, not the new link.
    const auto linked = link_shared_node_modules((dir / "project/wt/a/b").string(), dir.str());
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, (dir / "project/node_modules").string());
    EXPECT_EQ(std::filesystem::read_symlink(dir / "project/wt/a/b/node_modules"), dir / "project/node_modules");

    // The repository's top ends the walk: nothing above it is linked.
    EXPECT_FALSE(link_shared_node_modules((dir / "outside/repo/sub").string(), std::nullopt));
    // outside/node_modules lies one level above the repository, so a walk that went on would have
    // found it.
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/repo/sub/node_modules"));
    // Something already there is left alone.
    EXPECT_FALSE(link_shared_node_modules((dir / "has/app").string(), dir.str()));
    // has/node_modules lies just above and could be linked, but the name in app is already taken
    // by a file.
    EXPECT_EQ(dir.read_file("has/app/node_modules"), "a file");
}

// A dev server in a sub-package of a workstream got the top package's
// modules (through the link a start at the top had made), and the link's
// exclude line stayed in the repository's shared exclude file after the
// workstream was removed.
TEST(NodeModulesLink, ASubPackageGotTheTopPackagesModules) {
    // A repository of three packages, where web has modules of its own and api relies on those at
    // the top. For a folder in the worktree, the matching place in the project checkout decides
    // what is linked.
    testing::GitRepos repos;
    const auto project = repos.init("mono");
    for (const char* pkg : {"package.json", "packages/web/package.json", "packages/api/package.json"})
        repos.write(project / pkg, "{}\n");
    repos.write(project / ".gitignore", "node_modules/\n");
    repos.commit_all(project, "three packages");
    for (const char* modules : {"node_modules/react", "packages/web/node_modules/vite"})
        std::filesystem::create_directories(project / modules);
    const auto wt = repos.add_workstream(project, "task");
    // src has no package.json of its own, so it must lead to the modules of its enclosing package.
    std::filesystem::create_directories(wt / "packages/web/src");
    const std::string checkout_status = repos.git(project, {"status", "--porcelain", "--ignored"});
    const auto exclude = project / testing::trimmed(repos.git(project, {"rev-parse", "--git-path", "info/exclude"}));
    // Kept to show at the end that removing the workstream restores the file exactly.
    const std::string users_lines = repos.read(exclude);

    struct Case {
        std::string cwd;      // in the worktree
        std::string target;   // in the project checkout
    };
    // The order matters: the first case puts a link at the worktree's top, and a search that
    // climbed the worktree from packages/web would then find that link instead of web's own
    // modules.
    const std::vector<Case> cases{
        {"", "node_modules"},
        {"packages/web", "packages/web/node_modules"},
        {"packages/web/src", "packages/web/node_modules"},
        {"packages/api", "node_modules"},  // its modules are the hoisted ones
    };
    for (const auto& c : cases) {
        const auto linked = link_shared_node_modules((wt / c.cwd).string(), std::nullopt);
        ASSERT_TRUE(linked) << c.cwd;
        EXPECT_EQ(*linked, (project / c.target).string()) << c.cwd;
        EXPECT_EQ(std::filesystem::read_symlink(wt / c.cwd / "node_modules"), project / c.target) << c.cwd;
    }
    EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(repos.git(project, {"status", "--porcelain", "--ignored"}), checkout_status);

    // A link an earlier version made to the top package's modules is made
    // again to the package's own; a link of the user's own stays.
    std::filesystem::remove(wt / "packages/web/node_modules");
    std::filesystem::create_directory_symlink(project / "node_modules", wt / "packages/web/node_modules");
    std::filesystem::remove(wt / "packages/api/node_modules");
    // This link points outside the project checkout, which sets it apart from the one above that
    // may be replaced. Its target need not exist, as read_symlink reads a link without following
    // it.
    std::filesystem::create_directory_symlink("/opt/shared/node_modules", wt / "packages/api/node_modules");
    EXPECT_EQ(link_shared_node_modules((wt / "packages/web").string(), std::nullopt),
              (project / "packages/web/node_modules").string());
    EXPECT_EQ(std::filesystem::read_symlink(wt / "packages/web/node_modules"), project / "packages/web/node_modules");
    EXPECT_FALSE(link_shared_node_modules((wt / "packages/api").string(), std::nullopt));
    EXPECT_EQ(std::filesystem::read_symlink(wt / "packages/api/node_modules"), "/opt/shared/node_modules");

    // The workstream removed: the program's lines go with its links.
    ASSERT_NE(repos.read(exclude).find("/packages/web/src/node_modules\n"), std::string::npos);
    auto& git = *git::runner();
    // The line was present just before, so the equality below shows that the removal took it out
    // and left the other lines as they were.
    ASSERT_TRUE(testing::await(workstreams::remove_worktree(git, project.string(), "task")));
    EXPECT_EQ(repos.read(exclude), users_lines);
}

TEST(NodeModulesLink, NeverAFolderOfAnotherUser) {
    testing::TempDir dir;
    // With a matching owner this layout would give a link, since the modules lie one level above
    // app. Passing our user id plus one makes the owner differ.
    dir.make_dir("project/node_modules");
    dir.make_dir("project/app");
    // Our folders are another user's from the point of view of that user.
    EXPECT_FALSE(link_shared_node_modules((dir / "project/app").string(), dir.str(), ::geteuid() + 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "project/app/node_modules"));
}

}  // namespace
}  // namespace vantorel::processes::server
