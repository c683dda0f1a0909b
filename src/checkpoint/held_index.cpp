#include "checkpoint/held_index.hpp"

#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <filesystem>
#include <utility>

namespace vantorel::checkpoint {

namespace {

constexpr const char* kCopyName = "/index.vantorel-checkpoint";

std::string lock_of(const std::string& index) { return index + ".lock"; }

void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

// What the program writes in an index lock it takes, before its pid.
constexpr std::string_view kLockMark = "vantorel checkpoint ";

// A lock with the program's mark whose process no longer runs.
bool left_by_ended_run(const std::string& lock) {
    auto text = util::read_outside_file(lock, 64, util::Links::NotLast);
    if (!text || !std::string_view(*text).starts_with(kLockMark)) return false;
    std::string_view digits = std::string_view(*text).substr(kLockMark.size());
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return false;  // held by this run: a pass under way
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

util::Expected<HeldIndex> HeldIndex::take(const std::string& git_dir) {
    const std::string index = git_dir + "/index";
    const std::string lock = lock_of(index);
    auto create = [&] { return util::retry_eintr([&] { return ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666); }); };
    int fd = create();
    // A lock this program took in a run that ended before letting it go
    // would stop every git command there for good: it is ours to remove.
    if (fd < 0 && errno == EEXIST && left_by_ended_run(lock) && ::unlink(lock.c_str()) == 0) fd = create();
    if (fd < 0) return util::err(util::os_error_text(errno));
    util::Fd owned(fd);
    // Says whose it is; git reads nothing of a lock it did not write.
    const std::string mark = std::string(kLockMark) + std::to_string(::getpid()) + "\n";
    (void)util::write_all(owned.get(), mark);
    owned.reset();
    HeldIndex held(index, git_dir + kCopyName);
    // A copy an earlier run could not remove (the program ended in between)
    // is ours to replace; so is the lock git left on it.
    remove_file(lock_of(held.copy_));
    std::error_code ec;
    if (std::filesystem::exists(index, ec)) {
        std::filesystem::copy_file(index, held.copy_, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return util::err(ec.message());
    } else {
        remove_file(held.copy_);
    }
    return held;
}

HeldIndex::HeldIndex(HeldIndex&& o) noexcept
    : index_(std::exchange(o.index_, std::string())), copy_(std::exchange(o.copy_, std::string())) {}

HeldIndex::~HeldIndex() {
    if (index_.empty()) return;
    remove_file(copy_);
    release();
}

util::Expected<void> HeldIndex::replace() {
    if (index_.empty()) return {};
    if (::rename(copy_.c_str(), index_.c_str()) != 0) {
        const int err = errno;
        remove_file(copy_);
        release();
        return util::err(util::os_error_text(err));
    }
    release();
    return {};
}

void HeldIndex::release() {
    remove_file(lock_of(index_));
    index_.clear();
}

}  // namespace vantorel::checkpoint
