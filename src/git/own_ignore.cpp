#include "git/own_ignore.hpp"

#include "git/merge.hpp"
#include "sys/fd.hpp"
#include "util/io.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::git::merge {

using boost::asio::awaitable;

std::string ignore_path(const std::string& checkout) { return checkout + "/" + std::string(kIgnoreFile); }

std::optional<std::string> read_regular(const std::string& path, size_t cap) {
    sys::Fd fd(util::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > cap) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = util::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, size_t(n));
        if (out.size() > cap) return std::nullopt;
    }
    return out;
}

awaitable<OwnEntry> own_entry(GitRunner& git, const std::string& checkout) {
    constexpr size_t kCap = 1 << 20;
    auto file = read_regular(ignore_path(checkout), kCap);
    if (!file || !file->ends_with(kOwnIgnoreBlock)) co_return OwnEntry::None;
    GitCall indexed{{"-C", checkout, "cat-file", "blob", ":" + std::string(kIgnoreFile)}, std::nullopt, true};
    auto r = co_await git.run(std::move(indexed));
    if (!r) co_return OwnEntry::None;
    if (!r->ok()) co_return *file == kOwnIgnoreBlock ? OwnEntry::Untracked : OwnEntry::None;
    co_return r->out + std::string(kOwnIgnoreBlock) == *file ? OwnEntry::Appended : OwnEntry::None;
}

namespace {

// Whether some trimmed line names the worktrees' folder.
bool lists_worktrees(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        line = util::trim_unicode(line);
        if (line == ".vantorel/" || line == ".vantorel") return true;
    }
    return false;
}

}  // namespace

OwnEntryAside::OwnEntryAside(std::string checkout, OwnEntry entry) : file_(ignore_path(checkout)), entry_(entry) {
    if (entry_ == OwnEntry::Untracked) {
        aside_ = ::unlink(file_.c_str()) == 0;
    } else if (entry_ == OwnEntry::Appended) {
        struct stat st {};
        aside_ = ::lstat(file_.c_str(), &st) == 0 && size_t(st.st_size) >= kOwnIgnoreBlock.size() &&
                 ::truncate(file_.c_str(), off_t(size_t(st.st_size) - kOwnIgnoreBlock.size())) == 0;
    }
}

OwnEntryAside::~OwnEntryAside() {
    if (entry_ != OwnEntry::None && aside_) put_back(file_);
}

void OwnEntryAside::put_back(const std::string& file) {
    auto now = read_regular(file, size_t(1) << 20);
    if (now && lists_worktrees(*now)) return;
    if (!now && ::access(file.c_str(), F_OK) == 0) return;
    sys::Fd fd(util::retry_eintr(
        [&] { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (fd) (void)util::write_all(fd.get(), kOwnIgnoreBlock);
}

}  // namespace vantorel::git::merge
