/*
 * Exercises finding the login shell's PATH, looking up programs along it and filling in the
 * environment of a spawned process. The functions ending in _with or _in take shell, home or PATH
 * as arguments, so their tests leave the process environment alone. The ShellPath tests read the
 * value shared by the whole process, which is computed only once; they must call FakeLogin::get()
 * first, so that SHELL and HOME point at the fake login shell before anything computes it.
 */
#include "shell_env/shell_env.hpp"

#include "fixtures/temp_dir.hpp"
#include "fixtures/log_capture.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vantorel::shell_env {
namespace {

using testing::TempDir;

using testing::LogCapture;

// The PATH expected for a home without a usable Node version folder. When there is one, its bin
// folder goes between .cargo/bin and /usr/local/bin.
std::string fallback_for(const std::string& home) {
    return home + "/.local/bin:" + home + "/.cargo/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

TEST(ResolveShellPath, FakeLoginShells) {
    TempDir dir;
    const std::string home = dir.str() + "/home";
    struct Case {
        std::string name;
        std::string body;  // of a /bin/sh script; empty: no such file
        std::string expected;
        std::string log;
    };
    // The first script exits with 9, and so yields the fallback, unless it is run with exactly -l,
    // -c and echo $PATH. On exit 0 the whole output is taken, trimmed at its ends, and entries are
    // counted by colons: the banner's output holds one colon and gives 2, empty output gives 1. A
    // bad byte becomes U+FFFD. A non-zero exit discards what was printed, and death by a signal is
    // logged as exit -1.
    const Case cases[] = {
        {"prints", "[ \"$1 $2 $3\" = '-l -c echo $PATH' ] || exit 9\necho '  /opt/x/bin:/usr/bin  '",
         "/opt/x/bin:/usr/bin", "[vantorel] resolved shell PATH (2 entries)"},
        {"banner", "echo 'Welcome'\necho '/a:/b'", "Welcome\n/a:/b", "[vantorel] resolved shell PATH (2 entries)"},
        {"invalid-utf8", "printf '/a\\377b:/c\\n'", "/a\xEF\xBF\xBD" "b:/c", "[vantorel] resolved shell PATH (2 entries)"},
        {"silent", "exit 0", "", "[vantorel] resolved shell PATH (1 entries)"},
        {"fails", "echo /ignored\necho oops >&2\nexit 3", fallback_for(home),
         "[vantorel] shell PATH resolution failed (exit 3), using fallback"},
        {"killed", "kill -KILL $$", fallback_for(home),
         "[vantorel] shell PATH resolution failed (exit -1), using fallback"},
    };
    for (const auto& c : cases) {
        const auto shell = dir.write_script(c.name, c.body).string();
        // Made anew for each case, so the comparison below sees the lines of this run alone.
        LogCapture logs;
        EXPECT_EQ(resolve_shell_path_with(shell, home), c.expected) << c.name;
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log}) << c.name;
    }
}

TEST(ResolveShellPath, ShellThatCannotStartGivesOneLineAndTheFallback) {
    TempDir dir;
    // Without an execute bit the start fails with error 13, where a missing file gives error 2.
    dir.write_file("not-executable", "#!/bin/sh\necho /x\n", 0644);
    struct Case {
        std::optional<std::string> shell;
        std::string log;
    };
    // The last row is a shell that is set but empty: it is tried as it stands and fails, while an
    // unset one is replaced by /bin/zsh, as the next test shows.
    const Case cases[] = {
        {dir.str() + "/missing",
         "[vantorel] could not run " + dir.str() + "/missing: No such file or directory (os error 2), using fallback"},
        {dir.str() + "/not-executable", "[vantorel] could not run " + dir.str() +
                                            "/not-executable: Permission denied (os error 13), using fallback"},
        {std::string(), "[vantorel] could not run : No such file or directory (os error 2), using fallback"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(resolve_shell_path_with(c.shell, std::string("/h")), fallback_for("/h"));
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log});
    }
}

TEST(ResolveShellPath, UnsetShellAsksZsh) {
    LogCapture logs;
    const auto path = resolve_shell_path_with(std::nullopt, std::string("/h"));
    ASSERT_EQ(logs.lines().size(), 1u);
    // The PATH a real zsh reports depends on the machine, so only the start of the log line can be
    // checked here. Without zsh the result is fully known.
    if (std::filesystem::exists("/bin/zsh")) {
        EXPECT_EQ(logs.lines()[0].rfind("[vantorel] resolved shell PATH (", 0), 0u);
    } else {
        EXPECT_EQ(logs.lines()[0],
                  "[vantorel] could not run /bin/zsh: No such file or directory (os error 2), using fallback");
        EXPECT_EQ(path, fallback_for("/h"));
    }
}

TEST(BuildFallbackPath, NodeVersionFolders) {
    TempDir dir;
    const std::string home = dir.str();
    const std::string versions = home + "/.nvm/versions/node";

    EXPECT_EQ(build_fallback_path_with(home), fallback_for(home)) << "no versions folder";

    // Neither 18.0.0 nor system begins with v, so the folder exists but offers nothing to add.
    dir.make_dir(".nvm/versions/node/18.0.0");
    dir.write_file(".nvm/versions/node/system", "");
    EXPECT_EQ(build_fallback_path_with(home), fallback_for(home)) << "no entry begins with v";

    dir.make_dir(".nvm/versions/node/v18.17.0");
    dir.make_dir(".nvm/versions/node/v20.5.0");
    dir.make_dir(".nvm/versions/node/v9.11.2");
    // Only one version folder is added. v9.11.2 is expected over v20.5.0, which fits a comparison
    // as text, where '9' sorts after '2'.
    EXPECT_EQ(build_fallback_path_with(home),
              home + "/.local/bin:" + home + "/.cargo/bin:" + versions +
                  "/v9.11.2/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");

    dir.write_file(".nvm/versions/node/vz-file", "");  // any kind of entry counts
    EXPECT_NE(build_fallback_path_with(home).find(versions + "/vz-file/bin:"), std::string::npos);
}

TEST(BuildFallbackPath, UnsetHomeIsUsersUnknown) {
    EXPECT_EQ(build_fallback_path_with(std::nullopt), fallback_for("/Users/unknown"));
}

TEST(ResolveBinary, LooksAlongEveryPiece) {
    TempDir dir;
    dir.make_dir("a/tool");                                        // a folder named like the program
    dir.write_file("b/tool", "#!/bin/sh\n", 0644);                 // not executable: still the answer
    dir.write_file("target/real-tool", "#!/bin/sh\n", 0755);
    dir.make_symlink(dir / "target/real-tool", "c/linked");
    dir.make_symlink(dir / "target/missing", "c/dangling");
    const std::string a = dir.str() + "/a", b = dir.str() + "/b", c = dir.str() + "/c";

    auto found = resolve_binary_in("tool", a + ":" + b);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, b + "/tool");

    // The piece ends in a slash, yet the result must not have two slashes before the name.
    auto linked = resolve_binary_in("linked", a + ":" + c + "/");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(*linked, c + "/linked") << "the link's own path, not its target";

    // A name that is already an absolute path is returned as given, although the search path does
    // not lead to it.
    auto absolute = resolve_binary_in(b + "/tool", "/nowhere");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(*absolute, b + "/tool");

    struct Miss {
        std::string name;
        std::string path;
        int searched;
    };
    // The count in the message is the number of pieces between colons, not of distinct or existing
    // folders: a::b has an empty piece in the middle and gives 3, a:a: repeats one and ends in an
    // empty one, also 3, and an empty PATH is a single empty piece. The first two rows show that a
    // folder and a dangling link are no match.
    const Miss misses[] = {
        {"tool", a, 1},
        {"dangling", c, 1},
        {"nothing", a + "::" + b, 3},
        {"nothing", "", 1},
        {"nothing", a + ":" + a + ":", 3},
    };
    for (const auto& m : misses) {
        auto r = resolve_binary_in(m.name, m.path);
        ASSERT_FALSE(r) << m.name << " in " << m.path;
        EXPECT_EQ(r.error(), "'" + m.name + "' not found in PATH. Searched " + std::to_string(m.searched) +
                                 " directories. Install it or check that it's in your shell PATH.");
    }
}

TEST(ResolveBinary, EmptyPieceIsTheWorkingFolder) {
    TempDir dir;
    dir.write_file("work/local-tool", "", 0644);
    const auto here = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back before the first ASSERT:
    // a failing one returns from the test at once and would leave later tests in a folder that is
    // being removed.
    std::filesystem::current_path(dir / "work");
    auto found = resolve_binary_in("local-tool", "/nowhere::/elsewhere");
    auto in_empty = resolve_binary_in("local-tool", "");
    std::filesystem::current_path(here);
    ASSERT_TRUE(found) << found.error();
    // The result stays relative, with no folder or ./ in front, so it holds only while the working
    // folder is the same.
    EXPECT_EQ(*found, "local-tool");
    ASSERT_TRUE(in_empty);
    EXPECT_EQ(*in_empty, "local-tool");
}

TEST(BuildSpawnEnv, CallerValuesWin) {
    const std::map<std::string, std::string> given{{"PATH", "/mine"}, {"HOME", "/my-home"}, {"X", "1"}};
    EXPECT_EQ(build_spawn_env_with(given, "/shell", std::string("/app-home")), given);

    const std::map<std::string, std::string> bare{{"X", "1"}};
    EXPECT_EQ(build_spawn_env_with(bare, "/shell", std::string("/app-home")),
              (std::map<std::string, std::string>{{"HOME", "/app-home"}, {"PATH", "/shell"}, {"X", "1"}}));
    // With no home known, HOME is left out rather than set to an empty value.
    EXPECT_EQ(build_spawn_env_with(bare, "/shell", std::nullopt),
              (std::map<std::string, std::string>{{"PATH", "/shell"}, {"X", "1"}}));
    EXPECT_EQ(bare.size(), 1u) << "the given map is not changed";
}

// The process-wide value, computed from a fake login shell named by SHELL.
// Every test below sets up the same environment, so they agree whichever of
// them computes it first.
struct FakeLogin {
    // Holds the script, its run log and both folders. It lives in the static below, so they remain
    // in place for every test that uses them.
    TempDir dir;
    std::string bin;
    std::string home;
    FakeLogin() {
        bin = dir.make_dir("bin").string();
        home = dir.make_dir("home").string();
        dir.write_file("bin/found-tool", "", 0755);
        // Counts its runs, slowly, so racing first readers overlap.
        dir.write_script("login-shell", "echo x >> " + dir.str() + "/runs\nsleep 0.2\necho '" + bin + "::/usr/bin'");
        ::setenv("SHELL", (dir / "login-shell").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
    }
    // The static is built on the first call, which writes the script and sets the variables; later
    // calls only return it.
    static FakeLogin& get() {
        static FakeLogin fake;
        return fake;
    }
};

TEST(ShellPath, ComputedOnceForConcurrentFirstReaders) {
    // Done before the threads start, since setenv must not run while other threads read the
    // environment.
    auto& fake = FakeLogin::get();
    // Sized in advance so that each thread writes its own element and no lock is needed; the joins
    // make the results visible here.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> readers;
    for (auto& s : seen) readers.emplace_back([&s] { s = &SHELL_PATH(); });
    for (auto& t : readers) t.join();
    // Compares addresses, not text: every reader must get the same string object.
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*seen[0], fake.bin + "::/usr/bin");
    EXPECT_EQ(fake.dir.read_file("runs"), "x\n") << "the login shell ran exactly once";
}

TEST(ShellPath, ResolveBinaryAndSpawnEnvUseIt) {
    auto& fake = FakeLogin::get();
    auto found = resolve_binary("found-tool");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, fake.bin + "/found-tool");
    // The fake PATH is bin, an empty piece and /usr/bin, hence 3.
    EXPECT_EQ(resolve_binary("vantorel-absent").error(),
              "'vantorel-absent' not found in PATH. Searched 3 directories. Install it or check that it's in your "
              "shell PATH.");

    EXPECT_EQ(build_spawn_env({}),
              (std::map<std::string, std::string>{{"HOME", fake.home}, {"PATH", fake.bin + "::/usr/bin"}}));
    EXPECT_EQ(build_spawn_env({{"PATH", "/caller"}, {"HOME", "/caller-home"}}),
              (std::map<std::string, std::string>{{"HOME", "/caller-home"}, {"PATH", "/caller"}}));
}

TEST(EnvVar, UnsetAndInvalidUnicodeAreAbsent) {
    ::setenv("VANTOREL_TEST_VALUE", "ok", 1);
    EXPECT_EQ(env_var("VANTOREL_TEST_VALUE"), std::optional<std::string>("ok"));
    ::setenv("VANTOREL_TEST_VALUE", "bad\xff", 1);
    // The byte 0xff cannot occur in UTF-8. Here it makes the whole value absent, whereas in the
    // login shell's output a bad byte is replaced.
    EXPECT_EQ(env_var("VANTOREL_TEST_VALUE"), std::nullopt);
    ::unsetenv("VANTOREL_TEST_VALUE");
    EXPECT_EQ(env_var("VANTOREL_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace vantorel::shell_env
