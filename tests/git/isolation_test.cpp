// What git inherits cannot change the answers: neither the user's
// configuration, nor repository or configuration variables of the
// environment, nor programs a repository names; and a program a hook
// leaves in the background does not hold a command open.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "git/changes.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"

#include <gtest/gtest.h>

#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;


class GitIsolation : public ::testing::Test {
protected:
    // One command's answer: its value, or its error under "error".
    Json answer(const std::string& command, Json payload) {
        auto r = client.invoke(command, std::move(payload));
        return r.ok ? r.value : Json{{"error", r.error}};
    }

    // Every reading command on `w`, and the typed reads under the merge and
    // history commands; `hash` is a commit of `w`.
    Json read_all(const fs::path& w, const std::string& hash) {
        Json wp{{"worktreePath", w.string()}};
        Json all = Json::object();
        all["changes"] = answer("get_worktree_changes", wp);
        all["stats"] = answer("git_diff_stats", wp);
        all["branch"] = answer("git_current_branch", {{"path", w.string()}});
        all["commitFiles"] = answer("git_commit_files", {{"worktreePath", w.string()}, {"hash", hash}});
        all["stashes"] = answer("git_stash_list", wp);
        auto resolved = await(git::merge::rev_parse(real, w.string(), "HEAD"));
        all["revParse"] = resolved ? Json(*resolved) : Json{{"error", resolved.error()}};
        all["mergeDefault"] = await(git::merge::detect_default_branch(real, w.string()));
        all["historyDefault"] = await(git::history::detect_default_branch(real, w.string()));
        all["mainExists"] = await(git::history::branch_exists(real, w.string(), "main"));
        if (!project.empty()) {
            const std::string pp = project.string();
            all["history"] = answer("git_branch_history", {{"projectPath", pp}, {"branchName", "vantorel/busy"}});
            all["defaultHistory"] = answer("git_default_branch_history", {{"projectPath", pp}, {"limit", 5}});
            all["subMerged"] = answer("git_branch_content_merged", {{"projectPath", pp}, {"branchName", "vantorel/subonly"}});
            all["subChanges"] = answer("get_worktree_changes", {{"worktreePath", sub_only.string()}});
            all["subStats"] = answer("git_diff_stats", {{"worktreePath", sub_only.string()}});
        }
        // Answers made of git's refusals: no repository, no commit yet, no
        // default branch to compare with.
        const fs::path plain = repos.root() / "plain";
        const fs::path unborn = repos.root() / "unborn";
        if (!fs::exists(unborn)) {
            fs::create_directories(plain);
            fs::create_directories(unborn);
            repos.git(unborn, {"init", "-q"});
            repos.init("trunk", "trunk");
        }
        all["plainBranch"] = answer("git_current_branch", {{"path", plain.string()}});
        all["plainChanges"] = answer("get_worktree_changes", {{"worktreePath", plain.string()}});
        all["plainStats"] = answer("git_diff_stats", {{"worktreePath", plain.string()}});
        all["unbornBranch"] = answer("git_current_branch", {{"path", unborn.string()}});
        const std::string trunk = (repos.root() / "trunk").string();
        all["trunkChanges"] = answer("get_worktree_changes", {{"worktreePath", trunk}});
        all["trunkStats"] = answer("git_diff_stats", {{"worktreePath", trunk}});
        all["trunkHistory"] = answer("git_default_branch_history", {{"projectPath", trunk}, {"limit", 3}});
        return all;
    }

    // A workstream on a clone with a bit of everything: commits on its
    // branch (a rename, a non-ASCII name and message), a stash, staged,
    // unstaged and untracked files. Returns the worktree; `tip` its HEAD.
    // The project also holds a submodule, and a second workstream
    // (`sub_only`) changes a file main has too and the submodule's commit.
    fs::path busy_workstream(std::string& tip) {
        auto remote = repos.remote_and_clone();
        project = remote.clone;
        auto library = repos.init("library");
        repos.add_submodule(project, library, "sub");
        sub_only = repos.add_workstream(project, "subonly");
        repos.write(sub_only / "same.txt", "on both\n");
        repos.commit_all(sub_only, "same as main");
        repos.move_submodule(sub_only, "sub");
        repos.write(project / "same.txt", "on both\n");
        repos.commit_all(project, "same on main");
        auto wt = repos.add_worktree(remote.clone, "busy");
        repos.git(wt, {"mv", "README.md", "READ.md"});
        repos.write(wt / "na\xc3\xafve.txt", "one\ntwo\n");
        repos.write(wt / "zeta.txt", "z\n");
        tip = repos.commit_all(wt, "na\xc3\xafve change");
        repos.write(wt / "READ.md", "set aside\n");
        repos.git(wt, {"stash", "push", "-q", "-m", "set aside"});
        repos.make_dirty(wt);
        repos.write(wt / "na\xc3\xafve.txt", "one\ntwo\nthree\n");
        repos.write(wt / "\xc3\xbcnt\xc3\xa4\x63ked.txt", "u\n");
        return wt;
    }

    GitRepos repos;
    IpcClient client;
    git::ProcessGitRunner real;
    fs::path project, sub_only;  // set by busy_workstream
};

// With log.decorate=short a commit message read "(HEAD -> vantorel/w)
// change"; with color.ui=always the hash came wrapped in colour escapes;
// log.excludeDecoration=* emptied every commit's refs, diff.ignoreSubmodules
// =all hid a submodule's new commit (a branch could pass as merged), and an
// inherited GIT_TRACE=1 turned empty answers into errors.
TEST_F(GitIsolation, UserConfigurationThatChangesOutputLeavesTheAnswersAlone) {
    std::string tip;
    auto wt = busy_workstream(tip);
    Json clean = read_all(wt, tip);
    // What the hostile settings would break is there to be broken.
    ASSERT_EQ(clean["changes"]["commits"].size(), 2u) << clean.dump();
    EXPECT_EQ(clean["changes"]["commits"][1]["message"], "na\xc3\xafve change");
    EXPECT_NE(clean["changes"]["againstBase"].dump().find("README.md\\tREAD.md"), std::string::npos);
    EXPECT_NE(clean["changes"]["unstaged"].dump().find("untracked"), std::string::npos);
    EXPECT_EQ(clean["stashes"].size(), 1u);
    EXPECT_EQ(clean["subMerged"], false) << clean.dump();
    EXPECT_NE(clean["subChanges"]["againstBase"].dump().find("\"sub\""), std::string::npos) << clean.dump();
    EXPECT_NE(clean["subStats"].dump().find("\"sub\""), std::string::npos) << clean.dump();
    EXPECT_NE(clean["defaultHistory"]["commits"][0]["refs"].dump().find("HEAD -> main"), std::string::npos);
    EXPECT_EQ(clean["plainBranch"], Json({{"error", "Not a git repository"}}));
    EXPECT_EQ(clean["unbornBranch"], Json({{"error", "Not a git repository"}}));
    EXPECT_EQ(clean["plainStats"]["files"], Json::array());
    EXPECT_EQ(clean["trunkStats"]["files"], Json::array());
    EXPECT_EQ(clean["trunkHistory"]["commits"], Json::array());

    const fs::path hostile = repos.hostile_global_config();
    Json under_hostile;
    std::string raw_log, raw_sub, raw_trace;
    {
        ScopedEnv env;
        env.set("GIT_CONFIG_GLOBAL", hostile.string());
        raw_log = repos.git(wt, {"log", "--oneline", "-1", "--decorate"});
        raw_sub = repos.git(sub_only, {"-c", "core.fsmonitor=false", "diff", "--name-only", "main"});
        env.set("GIT_TRACE", "1");
        under_hostile = read_all(wt, tip);
        raw_trace = repos.git_raw(repos.root() / "unborn", {"rev-parse", "--abbrev-ref", "HEAD"}).err;
    }
    EXPECT_NE(raw_log.find("\x1b["), std::string::npos) << "the configuration is in force: " << raw_log;
    EXPECT_EQ(raw_log.find("HEAD -> "), std::string::npos) << "no decoration shown: " << raw_log;
    EXPECT_EQ(raw_sub.find("sub"), std::string::npos) << "the submodule is hidden: " << raw_sub;
    EXPECT_NE(raw_trace.find("trace: "), std::string::npos) << raw_trace;
    EXPECT_EQ(under_hostile, clean);
    for (const char* program : {"external-diff", "textconv", "pager", "fsmonitor"})
        EXPECT_FALSE(fs::exists(repos.marker(program))) << program << " ran";
}

// With an inherited GIT_COMMON_DIR the change picture came back empty.
TEST_F(GitIsolation, InheritedRepositoryAndConfigurationVariablesRedirectNothing) {
    auto remote = repos.remote_and_clone();
    const fs::path& w = remote.clone;
    auto other = repos.init("other");
    repos.write(other / "other-only.txt", "o\n");
    repos.commit_all(other, "other's own");
    fs::create_directories(repos.root() / "no-objects");

    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
    };
    const std::vector<Row> rows{
        {"common_dir", {{"GIT_COMMON_DIR", (other / ".git").string()}}},
        {"object_directory", {{"GIT_OBJECT_DIRECTORY", (repos.root() / "no-objects").string()}}},
        {"config_parameters", {{"GIT_CONFIG_PARAMETERS", "'core.bare'='true'"}}},
        {"config_count",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.worktree"}, {"GIT_CONFIG_VALUE_0", other.string()}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = std::string(row.name) + ".txt";
        repos.write(w / "tracked.txt", "round " + std::to_string(++n) + "\n");
        repos.write(w / file, "new\n");
        std::string head = trimmed(repos.git(w, {"rev-parse", "HEAD"}));
        Json expected = read_all(w, head);
        Json got;
        Json committed;
        {
            ScopedEnv env;
            for (const auto& [k, v] : row.vars) env.set(k, v);
            got = read_all(w, head);
            EXPECT_EQ(answer("git_stage_file", {{"worktreePath", w.string()}, {"filePath", file}}), nullptr);
            committed = answer("git_commit_staged", {{"worktreePath", w.string()}, {"message", row.name}});
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(committed, trimmed(repos.git(w, {"rev-parse", "HEAD"})));
        EXPECT_EQ(trimmed(repos.git(w, {"log", "-1", "--format=%s"})), row.name);
        EXPECT_EQ(repos.git(w, {"show", "--name-only", "--format=", "HEAD"}), file + "\n");
    }
    EXPECT_EQ(trimmed(repos.git(other, {"log", "-1", "--format=%s"})), "other's own") << "the other repository is untouched";
}

// git_env keeps the user's own configuration files and drops every
// variable that git lists as local to a repository.
TEST(GitEnvironment, DropsWhatGitListsAsLocalAndConfigurationInjection) {
    isolate_git_config();
    sys::SpawnOptions o;
    o.program = "git";
    o.args = {"rev-parse", "--local-env-vars"};
    auto listed = sys::run(o);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->status.success()) << listed->err;
    const auto& dropped = git::dropped_env_vars();
    sys::EnvMap base{{"HOME", "/home/u"}, {"GIT_CONFIG_GLOBAL", "/g"}, {"GIT_CONFIG_SYSTEM", "/s"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_KEY_0", "k"}, {"GIT_CONFIG_VALUE_0", "v"},
                     {"GIT_CONFIG_KEY_12", "k"}, {"GIT_CONFIG_VALUE_12", "v"}, {"GIT_CONFIG", "/c"}};
    size_t count = 0;
    for (auto line : git::split_lines(listed->out)) {
        ++count;
        EXPECT_NE(std::find(dropped.begin(), dropped.end(), line), dropped.end()) << line;
        base[std::string(line)] = "inherited";
    }
    EXPECT_GE(count, 10u);
    const sys::EnvMap env = git::git_env(base, true);
    EXPECT_EQ(env, (sys::EnvMap{{"HOME", "/home/u"}, {"GIT_CONFIG_GLOBAL", "/g"}, {"GIT_CONFIG_SYSTEM", "/s"},
                                {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}}));
}

// A .git/config naming a core.fsmonitor program ran it on nearly every
// command, the reads the window makes as soon as a folder is opened too.
TEST_F(GitIsolation, ARepositorysFsmonitorRunsForNoReadingCommand) {
    auto remote = repos.remote_and_clone();
    const fs::path& w = remote.clone;
    repos.write(w / "README.md", "changed\n");
    repos.write(w / "new.txt", "n\n");
    std::string head = trimmed(repos.git(w, {"rev-parse", "HEAD"}));
    repos.git(w, {"config", "core.fsmonitor", repos.marker_script("fsmonitor").string()});

    Json answers = read_all(w, head);
    EXPECT_EQ(answers["changes"]["unstaged"].size(), 2u) << answers.dump();
    EXPECT_FALSE(fs::exists(repos.marker("fsmonitor"))) << "a read ran the repository's program";

    // What the user asks for keeps git's behaviour.
    EXPECT_EQ(answer("git_stage_all", {{"worktreePath", w.string()}}), nullptr);
    EXPECT_TRUE(fs::exists(repos.marker("fsmonitor"))) << "the program is live for a stage";
}

// The merge preflight ran a merge driver the repository's configuration
// named (chosen by .gitattributes), and the change list ran its clean
// filter; the merge itself may run them.
TEST_F(GitIsolation, ReadsAndThePreflightRanProgramsTheRepositoryNames) {
    auto p = repos.init("driven");
    auto w = repos.add_workstream(p, "x");
    const fs::path driver = repos.marker_script("merge-driver", "exit 0\n");  // says every merge is clean
    const fs::path filter = repos.marker_script("clean-filter", "cat\n");
    repos.git(p, {"config", "merge.claims.driver", driver.string() + " %O %A %B"});
    repos.git(p, {"config", "filter.spy.clean", filter.string()});
    repos.git(p, {"config", "filter.spy.smudge", "cat"});
    repos.git(p, {"config", "filter.spy.required", "true"});
    repos.write(p / ".gitattributes", "*.txt merge=claims filter=spy\n");
    repos.write(p / "f.txt", "1\n2\n3\n");
    repos.commit_all(p, "base");
    repos.git(w, {"merge", "-q", "--ff-only", "main"});
    repos.write(w / "f.txt", "1\nbranch\n3\n");
    repos.commit_all(w, "branch side");
    repos.write(p / "f.txt", "1\nmain\n3\n");
    repos.commit_all(p, "main side");
    // Files git must read again, and new ones.
    repos.write(p / "f.txt", "1\nmain\n3\nedited\n");
    repos.write(w / "f.txt", "1\nbranch\n3\nedited\n");
    repos.write(w / "new.txt", "new\n");
    repos.write(w / "nd" / "deep.txt", "deep\n");
    fs::remove_all(repos.root() / "markers");
    fs::create_directories(repos.root() / "markers");

    Json pre = answer("git_merge_preflight", {{"projectPath", p.string()}, {"worktreePath", w.string()},
                                              {"branchName", "vantorel/x"}});
    EXPECT_EQ(pre["checks"][3]["files"], Json::array({"f.txt"})) << pre.dump();
    Json changes = answer("get_worktree_changes", {{"worktreePath", w.string()}});
    EXPECT_EQ(changes["unstaged"].size(), 3u) << changes.dump();
    Json project_changes = answer("get_worktree_changes", {{"worktreePath", p.string()}});
    EXPECT_EQ(project_changes["unstaged"], Json::parse(R"([{"path":"f.txt","status":"modified"}])"));
    Json stats = answer("git_diff_stats", {{"worktreePath", w.string()}});
    EXPECT_EQ(stats["totalAdditions"], 4) << stats.dump();
    Json status = answer("git_status_short", {{"worktreePath", w.string()}});
    EXPECT_TRUE(status.is_string()) << status.dump();
    EXPECT_FALSE(fs::exists(repos.marker("merge-driver"))) << "the preflight ran the repository's driver";
    EXPECT_FALSE(fs::exists(repos.marker("clean-filter"))) << "a read ran the repository's filter";

    // What the user asks for runs with them.
    repos.git(p, {"checkout", "-q", "--", "f.txt"});
    Json merged = answer("git_merge", {{"projectPath", p.string()}, {"branchName", "vantorel/x"}, {"worktreeSlug", "x"}});
    EXPECT_EQ(merged["success"], true) << merged.dump();
    EXPECT_TRUE(fs::exists(repos.marker("merge-driver"))) << "the merge runs the driver";
}

// The user's own filters and drivers (`git lfs install` writes them to the
// global configuration) were kept from running too: a filtered file with
// stale stat data showed as modified, and the preflight found conflicts
// where the merge then ran the driver and succeeded. Only the repository's
// own configuration is kept from running.
TEST_F(GitIsolation, TheUsersGlobalFilterAndDriverWereKeptFromRunningAsTheRepositorysAre) {
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "global" : "local");
        const std::string scope = global ? "global" : "local";
        // Reverses each line: what the index holds is never the file's bytes.
        const fs::path filter = repos.marker_script("filter-" + scope, "rev\n");
        // Takes the branch's side: a merge git's own text merge stops on succeeds.
        const fs::path driver = repos.marker_script("driver-" + scope, "cp \"$3\" \"$2\"\n");
        const std::string settings = "[filter \"rev\"]\n\tclean = " + filter.string() + "\n\tsmudge = " +
                                     filter.string() + "\n\trequired = true\n[merge \"theirs\"]\n\tdriver = " +
                                     driver.string() + " %O %A %B\n";
        ScopedEnv env;
        const fs::path p = repos.root() / ("scope-" + scope);
        if (global) {
            const fs::path file = repos.root() / "global.gitconfig";
            std::ofstream(file) << repos.read(fs::path(std::getenv("GIT_CONFIG_GLOBAL"))) << settings;
            env.set("GIT_CONFIG_GLOBAL", file.string());
            repos.init("scope-" + scope);
        } else {
            repos.init("scope-" + scope);
            std::ofstream(p / ".git/config", std::ios::app) << settings;
        }
        repos.write(p / ".gitattributes", "*.dat filter=rev merge=theirs\n");
        repos.write(p / "f.dat", "hello\nworld\n");
        repos.commit_all(p, "filtered");
        const fs::path w = repos.add_workstream(p, "x");
        ASSERT_EQ(repos.git(p, {"show", "HEAD:f.dat"}), "olleh\ndlrow\n");
        // Same bytes, new times: git must read the files again.
        for (const auto& at : {p, w})
            fs::last_write_time(at / "f.dat", fs::last_write_time(at / "f.dat") + std::chrono::hours(1));
        fs::remove_all(repos.root() / "markers");
        fs::create_directories(repos.root() / "markers");

        Json changes = answer("get_worktree_changes", {{"worktreePath", w.string()}});
        Json stats = answer("git_diff_stats", {{"worktreePath", w.string()}});
        Json pre = answer("git_merge_preflight",
                          {{"projectPath", p.string()}, {"worktreePath", w.string()}, {"branchName", "vantorel/x"}});
        if (global) {
            EXPECT_EQ(changes["unstaged"], Json::array()) << changes.dump();
            EXPECT_EQ(stats["totalAdditions"], 0) << stats.dump();
            EXPECT_EQ(pre["checks"][0]["passed"], true) << pre.dump();
            EXPECT_EQ(pre["checks"][1]["passed"], true) << pre.dump();
            EXPECT_TRUE(fs::exists(repos.marker("filter-" + scope))) << "the user's filter runs";
        } else {
            EXPECT_FALSE(fs::exists(repos.marker("filter-" + scope))) << "a read ran the repository's filter";
        }

        // Both sides change the same line: only the driver merges it.
        repos.write(w / "f.dat", "branch\nworld\n");
        repos.commit_all(w, "branch side");
        repos.write(p / "f.dat", "main\nworld\n");
        repos.commit_all(p, "main side");
        pre = answer("git_merge_preflight",
                     {{"projectPath", p.string()}, {"worktreePath", w.string()}, {"branchName", "vantorel/x"}});
        EXPECT_EQ(fs::exists(repos.marker("driver-" + scope)), global) << "only the user's driver runs in the preflight";
        if (!global) continue;
        EXPECT_EQ(pre["checks"][3]["message"], "No merge conflicts") << pre.dump();
        Json merged = answer("git_merge", {{"projectPath", p.string()}, {"branchName", "vantorel/x"}, {"worktreeSlug", "x"}});
        EXPECT_EQ(merged["success"], true) << merged.dump();
        EXPECT_EQ(repos.git(p, {"show", "main:f.dat"}), "hcnarb\ndlrow\n") << "the merge the preflight computed";
    }
}

// A post-commit hook leaving `sleep 6 &` kept git_commit_staged open six
// seconds after git had finished.
TEST_F(GitIsolation, HookLeavingABackgroundProgramDoesNotHoldTheCommitOpen) {
    auto repo = repos.init("hooked");
    const fs::path pidfile = repos.root() / "sleeper.pid";
    repos.install_hook(repo, "post-commit", "sleep 60 &\necho $! > '" + pidfile.string() + "'\necho hook done");
    repos.write(repo / "f.txt", "f\n");
    ASSERT_EQ(answer("git_stage_all", {{"worktreePath", repo.string()}}), nullptr);

    const auto start = std::chrono::steady_clock::now();
    Json hash = answer("git_commit_staged", {{"worktreePath", repo.string()}, {"message", "hooked"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hash, trimmed(repos.git(repo, {"rev-parse", "HEAD"})));
    ASSERT_TRUE(fs::exists(pidfile)) << "the hook ran";
    pid_t sleeper = 0;
    std::ifstream(pidfile) >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(::kill(sleeper, 0), 0) << "the background program outlived the commit";
    ::kill(sleeper, SIGKILL);
    EXPECT_LT(took, 20s) << "waited for the background program";
}

// What a hook finds: its session, its group, and whether a terminal opens
// (where ssh or a credential helper would ask).
struct HookPlace {
    long session = 0, group = 0;
    bool terminal = false;
};

HookPlace commit_through_hook(GitRepos& repos, IpcClient& client, const std::string& name) {
    auto repo = repos.init(name);
    const fs::path seen = repos.root() / (name + ".seen");
    repos.install_hook(repo, "pre-commit",
                       "set -- $(cut -d')' -f2 /proc/$$/stat)\n"
                       "echo \"$3 $4\" > '" + seen.string() + "'\n"
                       "if (exec 3</dev/tty) 2>/dev/null; then echo tty >> '" + seen.string() + "'; fi\n");
    repos.write(repo / "f.txt", "f\n");
    EXPECT_TRUE(client.invoke("git_stage_all", {{"worktreePath", repo.string()}}).ok);
    auto r = client.invoke("git_commit_staged", {{"worktreePath", repo.string()}, {"message", "hooked"}});
    EXPECT_TRUE(r.ok) << r.error;
    HookPlace p;
    std::ifstream in(seen);
    in >> p.group >> p.session;
    std::string more;
    p.terminal = bool(in >> more) && more == "tty";
    return p;
}

// A git run reaches no terminal either way. Without one to shield it from,
// it stays in this session (a new one is a new scheduling group, which
// waits behind every busy program); where this process has a terminal it
// gets a session of its own. The test runs itself again under a terminal
// for the second case.
TEST_F(GitIsolation, GitRunsReachNoTerminalAndLeaveTheSessionOnlyWhereOneIsThere) {
    const bool again = std::getenv("VANTOREL_TEST_UNDER_TERMINAL") != nullptr;
    const HookPlace p = commit_through_hook(repos, client, "placed");
    EXPECT_FALSE(p.terminal);
    EXPECT_NE(p.group, ::getpgrp());
    if (sys::has_controlling_terminal()) EXPECT_NE(p.session, ::getsid(0));
    else EXPECT_EQ(p.session, ::getsid(0));
    if (again) {
        EXPECT_TRUE(sys::has_controlling_terminal());
        return;
    }

    const sys::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    sys::Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave);
    sys::SpawnOptions o;
    o.program = "/proc/self/exe";
    o.args = {"--gtest_filter=GitIsolation.GitRunsReachNoTerminalAndLeaveTheSessionOnlyWhereOneIsThere",
              "--gtest_color=no"};
    auto env = sys::current_env();
    env["VANTOREL_TEST_UNDER_TERMINAL"] = "1";
    o.env = std::move(env);
    o.terminal = slave.get();
    auto started = sys::spawn(o);
    ASSERT_TRUE(started) << started.error();
    slave.reset();  // the terminal ends with the child's last hold on it
    // Its words go to the terminal, read here so it never waits on them.
    std::string shown;
    char buf[4096];
    for (;;) {
        pollfd pfd{master.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 60000) <= 0) break;
        const ssize_t n = ::read(master.get(), buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    auto status = started->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << shown;
    EXPECT_NE(shown.find("[  PASSED  ] 1 test"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vantorel::testing
