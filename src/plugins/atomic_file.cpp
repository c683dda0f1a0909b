/*
 * Replaces a file by writing a temporary beside it and renaming that over the target, and clears
 * up temporaries that interrupted writes left behind. Both halves depend on one name pattern:
 * temporary_prefix builds it with the writer's pid, and temporary_of parses it back. The cleaner
 * uses that pid to tell an abandoned temporary from one still being written, so a change to the
 * pattern must be made on both sides.
 */
#include "plugins/atomic_file.hpp"

#include "util/fd.hpp"
#include "util/io.hpp"

#include "plugins/messages.hpp"
#include "util/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cctype>
#include <vector>

namespace vantorel::plugins {

namespace {

util::Error os_error(int e) { return util::err(util::os_error_text(e)); }

// mkostemp's suffix: six of [A-Za-z0-9].
constexpr std::size_t kSuffix = 6;
constexpr std::string_view kSaveMark = ".vantorel-save.";

// The writer's pid when `entry` is a temporary of a write of `name`.
std::optional<long> temporary_of(std::string_view entry, std::string_view name) {
    // For the name "settings.json", the entry "settings.json.vantorel-save.412.aB3xYz" leaves
    // "412.aB3xYz": the dot is at 3, the length 10 equals 3 + 1 + 6, and the result is 412.
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(kSaveMark)) return std::nullopt;
    std::string_view rest = entry.substr(name.size() + kSaveMark.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || rest.size() != dot + 1 + kSuffix) return std::nullopt;
    long pid = 0;
    const auto digits = rest.substr(0, dot);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole field must be digits. Zero and negative numbers are refused because kill would
    // take them as process groups.
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    for (char c : rest.substr(dot + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return pid;
}

// A write by `pid` can no longer be under way: it is ours (the caller holds
// the lock our writes take) or no process of that number runs.
bool writer_gone(long pid) {
    if (pid == static_cast<long>(::getpid())) return true;
    // Signal 0 delivers nothing and only tests for existence. Any error but ESRCH, such as EPERM
    // for another user's process, counts as still running, so the file stays.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    util::Fd dir(util::retry_eintr(
        [&] { return ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir) return 0;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and dir stays
    // open for the checks and removals below.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return 0;
    // Names are collected first so that the folder does not change while it is being read.
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(listing))
        if (auto pid = temporary_of(e->d_name, name); pid && writer_gone(*pid)) found.emplace_back(e->d_name);
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& entry : found) {
        struct stat st {};
        // Without following links, a symbolic link is judged as itself and fails the regular-file
        // test below.
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlinkat(dir.get(), entry.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) util::log(msg::kStaleTemporariesRemoved, removed, target.string());
    return removed;
}

std::string temporary_prefix(const std::filesystem::path& target, long pid) {
    return target.string() + std::string(kSaveMark) + std::to_string(pid) + ".";
}

util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    // The temporary shares the target's folder, and so normally its filesystem, which rename
    // needs. mkostemp overwrites the six X's in place, so tmp then holds the real name.
    std::string tmp = temporary_prefix(target, static_cast<long>(::getpid())) + "XXXXXX";
    util::Fd file(util::retry_eintr([&] { return ::mkostemp(tmp.data(), O_CLOEXEC); }));
    if (!file) return os_error(errno);
    bool keep = false;
    // Removes the temporary on each early return below. The returned error is built before this
    // destructor runs, so unlink cannot disturb the errno being reported.
    struct Unlink {
        const std::string& path;
        bool& keep;
        ~Unlink() {
            if (!keep) ::unlink(path.c_str());
        }
    } unlink_guard{tmp, keep};
    // mkostemp creates the file for its owner only; fchmod then sets the exact mode, unaffected by
    // the umask.
    if (::fchmod(file.get(), mode) != 0) return os_error(errno);
    if (auto w = util::write_all(file.get(), bytes); !w) return w;
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (util::retry_eintr([&] { return ::fsync(file.get()); }) != 0) return os_error(errno);
    // Ownership is released first so that the Fd does not close the same number again. An error
    // from close still prevents the replacement.
    if (::close(file.release()) != 0) return os_error(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno);
    keep = true;
    util::Fd dir(util::retry_eintr([&] { return ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // Makes the rename itself durable. The target is already replaced by now, so a failure here is
    // not reported.
    if (dir) (void)util::retry_eintr([&] { return ::fsync(dir.get()); });
    return {};
}

}  // namespace vantorel::plugins
