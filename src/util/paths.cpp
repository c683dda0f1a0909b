/*
 * Finds the user's home folder and the application's configuration and data folders, creating the
 * latter two on demand. Both go through one helper that picks the base from the environment,
 * appends the application identifier and makes sure the folder exists, so each call touches the
 * disk and can fail.
 */
#include "util/paths.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vantorel::util {

namespace {

// Relative values are ignored, as the XDG rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // An empty value fails this test too and counts as unset.
    if (!v || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

Expected<std::filesystem::path> app_dir(const char* xdg_var, const char* home_default) {
    std::filesystem::path base;
    if (auto xdg = absolute_env(xdg_var)) {
        base = *xdg;
    } else if (auto home = absolute_env("HOME")) {
        base = *home / home_default;
    } else {
        return err(fmt::format("Failed to find the home folder: neither {} nor HOME is set", xdg_var));
    }
    auto dir = base / kAppIdentifier;
    auto made = ensure_private_dir(dir);
    if (!made) return std::move(made).take_error();
    return dir;
}

}  // namespace

Expected<void> ensure_private_dir(const std::filesystem::path& dir) {
    std::filesystem::path at;
    // Normalised first, so "/a/../b" creates /b and leaves /a alone.
    for (const auto& part : dir.lexically_normal()) {
        at /= part;
        // EEXIST is also the answer when a plain file has the name, which is why the finished path
        // is checked below.
        if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return err(fmt::format("Failed to create folder {}: {}", at.string(), std::strerror(errno)));
    }
    struct stat st {};
    // stat follows links, so a link to a folder is accepted.
    if (::stat(dir.c_str(), &st) != 0)
        return err(fmt::format("Failed to create folder {}: {}", dir.string(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return err(fmt::format("Failed to create folder {}: not a folder", dir.string()));
    return {};
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::filesystem::path(home);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure, hence the fixed size.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry is reported as success with found left null. The strings point into
    // buf, so the result is copied into a path before returning.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

Expected<std::filesystem::path> config_dir() { return app_dir("XDG_CONFIG_HOME", ".config"); }

Expected<std::filesystem::path> data_dir() { return app_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace vantorel::util
