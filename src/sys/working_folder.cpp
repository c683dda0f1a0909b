/*
 * Decides which absolute name of a child's starting folder goes into its PWD, or that none does. A
 * candidate is built from the inherited PWD or from cwd, cleaned as text, and kept only if stat
 * finds the same folder behind it and behind cwd. Otherwise realpath supplies the name, and PWD is
 * erased where even that fails.
 */
#include "sys/working_folder.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::sys {

namespace {

bool same_folder(const std::string& a, const struct stat& target) {
    struct stat st {};
    return ::stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == target.st_dev &&
           st.st_ino == target.st_ino;
}

// Absolute, and no "." or ".." part, no doubled or trailing slash.
bool plain_absolute(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    // For "/a//b" the second round has start and end both at 3, so the part is empty and the name
    // is refused.
    for (std::size_t start = 1; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view part = std::string_view(path).substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> own_folder() {
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here)) return std::nullopt;
    return std::string(here);
}

}  // namespace

void set_working_folder_variable(EnvMap& env, const std::optional<std::string>& cwd) {
    std::optional<std::string> named;
    if (!cwd) {
        // The child starts where we are: an inherited PWD may still say so.
        auto inherited = env.find("PWD");
        if (inherited != env.end()) named = inherited->second;
    } else if (!cwd->empty() && cwd->front() == '/') {
        named = *cwd;
    } else if (auto here = own_folder()) {
        named = *here + "/" + *cwd;
    }
    const std::string entered = cwd ? *cwd : ".";
    struct stat target {};
    // An empty cwd ends here too, since stat refuses an empty name.
    if (::stat(entered.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
        env.erase("PWD");
        return;
    }
    if (named) {
        // Dropping ".." as text can change the folder: "/a/link/../b" becomes "/a/b", which is
        // another place when link points elsewhere, so the result is compared with target.
        std::string plain = std::filesystem::path(*named).lexically_normal().string();
        if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
        if (plain_absolute(plain) && same_folder(plain, target)) {
            env["PWD"] = std::move(plain);
            return;
        }
    }
    char real[PATH_MAX];
    if (::realpath(entered.c_str(), real)) {
        env["PWD"] = real;
    } else {
        env.erase("PWD");
    }
}

}  // namespace vantorel::sys
