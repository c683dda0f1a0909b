// The head hash kept between calls is the one git prints, a kept answer
// runs no git, and every change of what the answer depends on makes the
// next call run git again.
#include "await.hpp"
#include "kept_answers.hpp"
#include "git/merge.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Turns a hash or a failure into one string, so that a kept and a fresh answer can be compared
// with a single equality, failures included. The "error: " prefix is what the tests look for when
// a failure is expected.
std::string shown(git::GitRunner& g, const fs::path& folder) {
    auto r = await(git::merge::head_hash(g, folder.string()));
    if (!r) return "error: " + r.error();
    return *r;
}

// Tests ask the same question through `kept` and `fresh` and expect equal answers. Reading
// kept.runs before and after a call tells whether that call ran git, so the count has to be taken
// directly before the call it is meant to judge.
class GitHeadHashCache : public KeptAnswers {
public:
    // main with three commits, branch side one behind it.
    fs::path repo(std::string_view name) {
        auto p = repos.init(name);
        commit(p, "b.txt");
        commit(p, "c.txt");
        // One commit behind, so switching to this branch changes the hash as well as the branch
        // name; at HEAD itself the switch would leave the answer equal.
        repos.git(p, {"branch", "side", "HEAD~1"});
        return p;
    }
    fs::path repo_with(std::string_view name, const std::vector<std::vector<std::string>>& runs) {
        return after(repo(name), runs);
    }
    // Writes one loose object whose id starts (or, `same` false, does not
    // start) with the two digits HEAD's id starts with.
    void loose_object(const fs::path& p, bool same) {
        const std::string head = id(p, "HEAD");
        const fs::path candidates = repos.root() / ("candidates-" + p.filename().string());
        std::string paths;
        // Two hexadecimal digits match by chance once in 256, so 2000 candidates give about eight
        // matches, and the chance of finding none is below one in a thousand.
        for (int i = 0; i < 2000; ++i) {
            const fs::path file = candidates / std::to_string(i);
            repos.write(file, "candidate " + std::to_string(i) + "\n");
            paths += file.string() + "\n";
        }
        // Without -w git only computes the ids and writes no object. It prints one line per path
        // in the order given, so ids[i] belongs to candidate i.
        const auto ids = split(repos.git_raw(p, {"hash-object", "--stdin-paths"}, paths).out);
        for (size_t i = 0; i < ids.size(); ++i) {
            // The comparison is turned round by `same`: with true, candidates of another prefix
            // are passed over, with false those sharing HEAD's.
            if ((ids[i].compare(0, 2, head, 0, 2) == 0) != same) continue;
            repos.git(p, {"hash-object", "-w", (candidates / std::to_string(i)).string()});
            return;
        }
        // Ends this helper only; the calling test goes on and is reported as failed.
        FAIL() << "no candidate object";
    }
    // One new pack of `count` blobs.
    void pack_of(const fs::path& p, int count) {
        std::string stream;
        for (int i = 0; i < count; ++i) {
            const std::string body = "packed blob " + std::to_string(i) + "\n";
            // The size must be the exact number of bytes in the body: for blob 0, "packed blob 0"
            // and its newline make "data 14". The number in the text keeps the blobs distinct, so
            // each one counts as an object.
            stream += "blob\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
        }
        auto r = repos.git_raw(p, {"fast-import", "--quiet"}, stream);
        ASSERT_TRUE(r.status.success()) << r.err;
    }
    // A newline at the end adds no empty last entry: "a\nb\n" and "a\nb" both give two lines, and
    // an empty text gives none. On a last line without a newline, nl - at is larger than what is
    // left, and substr stops at the end.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            const size_t nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        return lines;
    }
};

// Works in three rounds over all rows: ask twice and then make the change, ask once after the
// change, and ask twice more after settling. Rows have repositories of their own, so a row also
// shows that changes made for the others do not disturb its kept answer.
TEST_F(GitHeadHashCache, AKeptHashIsGitsAndEachChangeOfWhatItDependsOnIsNoticed) {
    struct Row {
        const char* name;
        std::function<fs::path(GitHeadHashCache&)> setup;  // the folder asked about
        std::function<void(GitHeadHashCache&, const fs::path&)> change;
        bool kept = true;            // the second call runs no git
        bool runs_again = true;      // the call after the change runs it
        bool changes_answer = true;  // and its answer differs
        bool kept_after = true;      // that answer, once settled, is kept
    };
    // The four flags default to the common case: kept, run again after the change, another answer,
    // kept again. Rows spell them out, in the order of the fields, where they differ.
    const std::vector<Row> rows{
        {"commit_on_head", [](auto& t) { return t.repo("commit"); },
         [](auto& t, const fs::path& f) { t.commit(f, "d.txt"); }},
        {"branch_switched", [](auto& t) { return t.repo("switch"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "side"}); }},
        {"head_detached", [](auto& t) { return t.repo("detach"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "--detach", "HEAD~1"}); }},
        {"detached_head_moved", [](auto& t) { return t.repo_with("detached", {{"checkout", "-q", "--detach"}}); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "--detach", "HEAD~1"}); }},
        {"branch_moved_in_packed_refs_only", [](auto& t) { return t.repo_with("packed", {{"pack-refs", "--all"}}); },
         [](auto& t, const fs::path& f) {
             // update-ref writes the branch as a loose file, and the pack-refs after it moves the
             // value into packed-refs and deletes that file. The setup packed the refs too, so the
             // move shows in packed-refs and not in a file of the branch's own.
             t.repos.git(f, {"update-ref", "refs/heads/main", "main~1"});
             t.repos.git(f, {"pack-refs", "--all"});
             ASSERT_FALSE(fs::exists(f / ".git/refs/heads/main"));
         }},
        {"linked_worktree_commit", [](auto& t) { return t.repos.add_worktree(t.repo("linked"), "lw"); },
         [](auto& t, const fs::path& f) { t.commit(f, "w.txt"); }},
        {"linked_worktree_checks_out_another_branch",
         [](auto& t) { return t.repos.add_worktree(t.repo("linked-switch"), "ls"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "side"}); }},
        // The linked worktree's HEAD is its own.
        {"main_checkout_moves_beside_a_linked_worktree",
         [](auto& t) { return t.repos.add_worktree(t.repo("linked-beside"), "lb"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"update-ref", "refs/heads/main", "main~1"}); }, true, false,
         false},
        {"folder_replaced_by_another_repository", [](auto& t) { return t.repo("replaced"); },
         [](auto& t, const fs::path& f) {
             // The new repository takes the same path, so an answer held by path alone would still
             // give the old hash.
             fs::remove_all(f);
             t.repos.init("replaced");
             t.commit(f, "other.txt");
         }},
        // core.abbrev is pinned on git's command line: a run, the same answer.
        {"core_abbrev_in_local_configuration", [](auto& t) { return t.repo("abbrev"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"config", "core.abbrev", "12"}); }, true, true, false},
        {"core_abbrev_in_worktree_configuration",
         [](auto& t) { return t.repo_with("abbrev-worktree", {{"config", "extensions.worktreeConfig", "true"}}); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"config", "--worktree", "core.abbrev", "16"}); }, true, true,
         false},
        {"configuration_broken", [](auto& t) { return t.repo("broken"); },
         [](auto& t, const fs::path& f) { t.repos.write(f / ".git/config", t.repos.read(f / ".git/config") + "[x\n"); },
         true, true, true, false},
        // Past 2^14 packed objects the id is written one digit longer.
        {"pack_of_many_objects_added", [](auto& t) { return t.repo("pack"); },
         [](auto& t, const fs::path& f) { t.pack_of(f, 17000); }},
        {"loose_object_sharing_heads_prefix", [](auto& t) { return t.repo("loose-same"); },
         [](auto& t, const fs::path& f) { t.loose_object(f, true); }, true, true, false},
        {"loose_object_of_another_prefix", [](auto& t) { return t.repo("loose-other"); },
         [](auto& t, const fs::path& f) { t.loose_object(f, false); }, true, false, false},
        {"alternate_object_store_added", [](auto& t) { return t.repo("alternates"); },
         [](auto& t, const fs::path& f) {
             // The other store changes nothing in the answer, but with an alternate present git
             // runs at every call, hence the last false.
             const fs::path other = t.repos.init("alternate-source");
             t.repos.write(f / ".git/objects/info/alternates", (other / ".git/objects").string() + "\n");
         },
         true, true, false, false},
        {"replace_ref_added", [](auto& t) { return t.repo("replace"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"replace", "HEAD", "HEAD~1"}); }, true, true, false, false},
        // A tag or branch called HEAD: git takes .git/HEAD first.
        {"refs_named_head", [](auto& t) { return t.repo("named-head"); },
         [](auto& t, const fs::path& f) {
             // Both refs point at commits other than HEAD, so following either would change the
             // hash; the kept answer must hold without a run.
             t.repos.git(f, {"update-ref", "refs/tags/HEAD", "HEAD~2"});
             t.repos.git(f, {"update-ref", "refs/heads/HEAD", "HEAD~1"});
         },
         true, false, false},
        {"head_file_of_another_owner",
         [](auto& t) {
             auto p = t.repo("owner");
             // Giving a file to another user needs root on Linux, and the check reports when that
             // was refused. The owner alone is enough for the answer not to be kept, before and
             // after the commit.
             EXPECT_EQ(::lchown((p / ".git/HEAD").c_str(), 65534, 65534), 0);
             return p;
         },
         [](auto& t, const fs::path& f) { t.commit(f, "d.txt"); }, false, true, true, false},
        {"head_is_a_link",
         [](auto& t) {
             auto p = t.repo("link");
             fs::remove(p / ".git/HEAD");
             // Git also accepts HEAD as a symbolic link to the branch's file. The target is
             // relative to .git, where the link lies.
             fs::create_symlink("refs/heads/main", p / ".git/HEAD");
             return p;
         },
         [](auto& t, const fs::path& f) { t.commit(f, "d.txt"); }, false, true, true, false},
        {"reftable_folder_present",
         [](auto& t) {
             auto p = t.repo("reftable");
             // The refs are still stored as files here and git answers as usual; the folder's
             // presence is enough to make every call run git.
             fs::create_directories(p / ".git/reftable");
             return p;
         },
         [](auto& t, const fs::path& f) { t.commit(f, "d.txt"); }, false, true, true, false},
    };
    std::vector<fs::path> folders;
    // All repositories are made before the one settle() below, so the wait is paid once and not
    // per row.
    for (const auto& row : rows) folders.push_back(row.setup(*this));
    settle();
    std::vector<std::string> before(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        before[i] = shown(kept, folders[i]);
        // An assertion, because the later rounds compare with this answer and would mean nothing
        // if it were wrong.
        ASSERT_EQ(before[i], shown(fresh, folders[i]));
        // Seven digits is the starting length that pack_of_many_objects_added departs from: its
        // 17000 blobs exceed 2^14 = 16384, so its hash then has eight.
        ASSERT_EQ(before[i].size(), 7u) << before[i];
        const int runs = kept.runs;
        EXPECT_EQ(shown(kept, folders[i]), before[i]);
        EXPECT_EQ(kept.runs == runs, rows[i].kept) << "kept: " << rows[i].kept;
        // Comes last, once both answers from before the change are in; the next round must be the
        // first to ask after it.
        rows[i].change(*this, folders[i]);
    }
    std::vector<std::string> after(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const int runs = kept.runs;
        after[i] = shown(kept, folders[i]);
        // Checked whether or not git ran, so a kept answer that no longer holds shows up here as a
        // difference from the fresh one.
        EXPECT_EQ(after[i], shown(fresh, folders[i]));
        EXPECT_EQ(kept.runs > runs, rows[i].runs_again) << "ran again: " << rows[i].runs_again;
        EXPECT_EQ(after[i] != before[i], rows[i].changes_answer) << after[i];
    }
    // An answer taken right after a change is not yet expected to be kept; the next round asks
    // again once things have settled.
    settle();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(shown(kept, folders[i]), shown(fresh, folders[i]));
        // Counted after the first call of this round, which may still run git; the second one
        // alone shows whether the answer was kept.
        const int runs = kept.runs;
        EXPECT_EQ(shown(kept, folders[i]), after[i]);
        EXPECT_EQ(kept.runs == runs, rows[i].kept_after) << "kept after: " << rows[i].kept_after;
    }
}

// The environment git runs with is part of what an answer depends on; what
// the runner drops from it is not.
TEST_F(GitHeadHashCache, TheEnvironmentGitGetsDecidesWhetherAKeptHashHolds) {
    const fs::path f = repo("environment");
    const fs::path broken = repos.root() / "broken.gitconfig";
    // The section header is not closed, so git cannot parse the file and fails.
    repos.write(broken, "[core\n");
    settle();
    const std::string first = shown(kept, f);
    ASSERT_EQ(first, shown(fresh, f));
    struct Row {
        const char* name;
        const char* variable;
        std::string value;
        bool runs_again;
        bool fails;
    };
    const std::vector<Row> rows{
        // First: the one answer kept holds under the environment it was kept in.
        {"repository_named_elsewhere", "GIT_DIR", (repo("elsewhere") / ".git").string(), false, false},
        {"global_configuration_of_every_printing_setting", "GIT_CONFIG_GLOBAL",
         repos.hostile_global_config().string(), true, false},
        {"global_configuration_broken", "GIT_CONFIG_GLOBAL", broken.string(), true, true},
    };
    // Needed a second time because building the rows created another repository and a
    // configuration file.
    settle();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so one row's variable is gone before the next row sets its own.
        ScopedEnv env;
        env.set(row.variable, row.value);
        for (int call = 0; call < 2; ++call) {
            const int runs = kept.runs;
            const std::string now = shown(kept, f);
            EXPECT_EQ(now, shown(fresh, f));
            EXPECT_EQ(now.starts_with("error: "), row.fails) << now;
            if (!row.fails) {
                EXPECT_EQ(now, first);
            }
            // A failed answer is never kept; a good one is from the second call on.
            EXPECT_EQ(kept.runs > runs, row.runs_again && (call == 0 || row.fails)) << "call " << call;
        }
    }
    // With the variables put back the original answer must return; whether git runs for it is left
    // open.
    EXPECT_EQ(shown(kept, f), first);
}

// The system and global configuration are read at every call: a file
// broken under a kept hash makes the next call fail as git does.
TEST_F(GitHeadHashCache, AConfigurationFileOutsideTheRepositoryIsReadUnderAKeptHash) {
    const fs::path f = repo("outside-configuration");
    for (const char* variable : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"}) {
        SCOPED_TRACE(variable);
        const fs::path file = repos.root() / (std::string(variable) + ".config");
        repos.write(file, "[core]\n\tabbrev = 12\n");
        ScopedEnv env;
        // With GIT_CONFIG_NOSYSTEM set git skips the system file, and the GIT_CONFIG_SYSTEM round
        // would then test nothing.
        env.set(variable, file.string()).unset("GIT_CONFIG_NOSYSTEM");
        settle();
        const std::string first = shown(kept, f);
        ASSERT_EQ(first, shown(fresh, f));
        int runs = kept.runs;
        EXPECT_EQ(shown(kept, f), first);
        EXPECT_EQ(kept.runs, runs);
        // The path and the environment stay as they were, so only reading the file again can
        // reveal the change.
        repos.write(file, "[core\n");
        runs = kept.runs;
        const std::string broken = shown(kept, f);
        EXPECT_TRUE(broken.starts_with("error: ")) << broken;
        EXPECT_EQ(broken, shown(fresh, f));
        // Exactly one run for the one kept call; the fresh call in between does not add to this
        // count.
        EXPECT_EQ(kept.runs, runs + 1);
    }
}

// Folders git gives no hash for answer as git does, every time: a plain
// folder, one inside a repository, a worktree folder whose link is gone, a
// repository not yet born, a missing folder, a relative name. A repository
// nested inside another answers for itself.
TEST_F(GitHeadHashCache, FoldersWithoutAHashAnswerAsGitDoesEveryTime) {
    const fs::path outer = repo("outer");
    // Git by default searches the parent folders for a repository and would find `outer` from
    // here. The error expected below means that outer's hash must not be given for a folder that
    // has no repository itself.
    fs::create_directories(outer / "plain");
    fs::create_directories(outer / ".vantorel/worktrees/gone");
    const fs::path nested = outer / "nested";
    fs::create_directories(nested);
    repos.git(nested, {"init", "-q", "-b", "main"});
    commit(nested, "n.txt");
    const fs::path unborn = repos.root() / "unborn";
    // Initialised without a commit, so HEAD names a branch that does not exist yet and there is
    // nothing to hash.
    repos.git(repos.root(), {"init", "-q", "-b", "main", unborn.string()});
    settle();
    for (const fs::path& f : {outer / "plain", outer / ".vantorel/worktrees/gone", unborn, repos.root() / "missing",
                              fs::path("relative")}) {
        SCOPED_TRACE(f.string());
        // The second call must run git again, which shows that the failure of the first was not
        // kept.
        for (int call = 0; call < 2; ++call) {
            const int runs = kept.runs;
            const std::string now = shown(kept, f);
            EXPECT_TRUE(now.starts_with("error: ")) << now;
            EXPECT_EQ(now, shown(fresh, f));
            EXPECT_EQ(kept.runs, runs + 1);
        }
    }
    const std::string own = shown(kept, nested);
    EXPECT_EQ(own, shown(fresh, nested));
    // Asking about `outer` in between also checks that its answer does not push out the one kept
    // for `nested`, which the last two lines then find without a run.
    EXPECT_NE(own, shown(kept, outer));
    const int runs = kept.runs;
    EXPECT_EQ(shown(kept, nested), own);
    EXPECT_EQ(kept.runs, runs);
}

}  // namespace
}  // namespace vantorel::testing
