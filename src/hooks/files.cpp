/*
 * Finds the hooks' folder, makes private folders, replaces files whole and quotes words for a
 * shell. Failures come back as Expected errors, those of system calls with the text for errno.
 * replace_file relies on PendingFile to unlink its temporary file on an early return.
 */
#include "hooks/files.hpp"

#include "hooks/messages.hpp"
#include "sys/fd.hpp"
#include "util/io.hpp"
#include "util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace vantorel::hooks {

namespace {

// Removes the temporary file unless it was renamed into place.
class PendingFile {
public:
    explicit PendingFile(std::string path) : path_(std::move(path)) {}
    ~PendingFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    void keep() { path_.clear(); }

private:
    std::string path_;
};

util::Error system_error(int err) { return util::err(util::os_error_text(err)); }

}  // namespace

util::Expected<HookPaths> HookPaths::for_user() {
    auto home = util::home_dir();
    if (!home) return util::err(msg::kNoHome);
    return under(*home);
}

util::Expected<void> ensure_owned_private_dir(const std::filesystem::path& dir) {
    if (auto made = util::ensure_private_dir(dir); !made) return made;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return system_error(errno);
    if (st.st_uid != ::geteuid()) return util::err(msg::kNotOurs);
    // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return system_error(errno);
    return {};
}

util::Expected<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // rename() cannot cross file systems, so the temporary file sits in the target's folder:
    // bin/notify is written as bin/.notify.XXXXXX first.
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    sys::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return system_error(errno);
    PendingFile pending(name.data());
    // mkostemp creates the file 0600; fchmod sets the exact mode, whatever the umask, before the
    // file gets its final name.
    if (::fchmod(fd.get(), mode) != 0) return system_error(errno);
    if (auto written = util::write_all(fd.get(), content); !written) return written;
    // Closed by hand because close() can report a failed write; release() keeps Fd from closing it
    // again.
    if (::close(fd.release()) != 0) return system_error(errno);
    if (::rename(name.data(), path.c_str()) != 0) return system_error(errno);
    pending.keep();
    return {};
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    // The word it's becomes 'it'\''s': the quote closes, an escaped one follows, and a new quote
    // opens.
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace vantorel::hooks
