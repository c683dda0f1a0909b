/*
 * Checks how the configuration and data folders are chosen from environment variables, made when
 * absent, and refused when they cannot be had. Each test points the variables at a temporary
 * folder through a guard object, calls the lookup, then compares the path, mode or error. The
 * environment belongs to the whole process, so these tests must not run beside other threads that
 * read or change it.
 */
#include "util/paths.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

namespace vantorel::util {
namespace {

// Sets or clears one variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        // An absent old value means the variable was unset, which is kept distinct from set but
        // empty.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission bits. If stat failed, st is still
    // zeroed and the result is 0.
    return st.st_mode & 0777;
}

TEST(Paths, XdgVariablesWinAndRelativeOnesFallBackToHome) {
    testing::TempDir t;
    struct Case {
        const char* var;
        std::optional<std::string> value;
        Expected<std::filesystem::path> (*fn)();
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", (t / "cfg").string(), &config_dir, t / "cfg" / kAppIdentifier},
        {"XDG_CONFIG_HOME", std::string("relative/cfg"), &config_dir, t / "home/.config" / kAppIdentifier},
        {"XDG_CONFIG_HOME", std::nullopt, &config_dir, t / "home/.config" / kAppIdentifier},
        {"XDG_DATA_HOME", (t / "data").string(), &data_dir, t / "data" / kAppIdentifier},
        {"XDG_DATA_HOME", std::nullopt, &data_dir, t / "home/.local/share" / kAppIdentifier},
    };
    EnvVar home("HOME", (t / "home").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        // Declared inside the loop, so each case restores the variable before the next one sets
        // it.
        EnvVar xdg(c.var, c.value);
        auto dir = c.fn();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, c.expected);
        EXPECT_EQ(mode_of(*dir), 0700u);
    }
}

TEST(Paths, ExistingFolderKeepsItsModeAndAFileInTheWayFails) {
    testing::TempDir t;
    std::filesystem::create_directories(t / "cfg" / kAppIdentifier);
    ::chmod((t / "cfg" / kAppIdentifier).c_str(), 0750);
    {
        EnvVar xdg("XDG_CONFIG_HOME", (t / "cfg").string());
        ASSERT_TRUE(config_dir());
        EXPECT_EQ(mode_of(t / "cfg" / kAppIdentifier), 0750u);
    }
    // A regular file now stands where the folder should go.
    t.write_file(std::filesystem::path("blocked") / kAppIdentifier, "x");
    EnvVar xdg("XDG_CONFIG_HOME", (t / "blocked").string());
    auto r = config_dir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Failed to create folder {}: not a folder", (t / "blocked" / kAppIdentifier).string()));
}

TEST(Paths, NoHomeAndNoXdgIsAnError) {
    // Both sources have to be cleared, as either one alone would give a folder.
    EnvVar home("HOME", std::nullopt);
    EnvVar xdg("XDG_DATA_HOME", std::nullopt);
    auto r = data_dir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to find the home folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace
}  // namespace vantorel::util
