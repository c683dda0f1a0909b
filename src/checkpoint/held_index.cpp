#include "checkpoint/held_index.hpp"

#include "util/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace vantorel::checkpoint {

namespace {

constexpr const char* kCopyName = "/index.vantorel-checkpoint";

std::string lock_of(const std::string& index) { return index + ".lock"; }

void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

util::Expected<HeldIndex> HeldIndex::take(const std::string& git_dir) {
    const std::string index = git_dir + "/index";
    const std::string lock = lock_of(index);
    const int fd = util::retry_eintr([&] { return ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd < 0) return util::err(util::os_error_text(errno));
    ::close(fd);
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
