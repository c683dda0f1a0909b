#pragma once
// The one way to open a file the program did not write: a project's files,
// the home folder's, another tool's. The file is looked at before it is
// opened for reading, so a FIFO or a device is refused unopened; the open
// never blocks, what was opened must be a regular file too, and a
// read stops at a cap, so no FIFO, device, huge or growing file can hold a
// thread or fill memory. The calls block on the disk: a coroutine runs them
// through `run_blocking` (util/blocking.hpp). Failures are the bare cause
// ("not a regular file", "the file is larger than 4 MiB", the system's text);
// callers put their own words around it.
#include "util/expected.hpp"
#include "util/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::util {

// How links on the way to the file are taken.
enum class Links {
    Follow,   // anywhere, as the user may keep the file where they like
    NotLast,  // the file itself may not be a link; folders on the way may
    Beneath,  // resolved beneath the starting folder: an absolute link, or a
              // link or ".." that leads out of it, is refused
};

class OutsideFile {
public:
    // `name` relative to the folder open at `dirfd` (AT_FDCWD: the working
    // folder; an absolute name ignores it, except under Links::Beneath).
    static Expected<OutsideFile> open(int dirfd, const std::string& name, Links links = Links::Follow);
    static Expected<OutsideFile> open(const std::filesystem::path& path, Links links = Links::Follow);

    int fd() const { return fd_.get(); }
    // The size when it was opened.
    uint64_t size() const { return size_; }
    // The whole file from its start. Past `max_bytes` (also when it grew
    // since the open) the read stops with the "larger than" error.
    Expected<std::string> read_all(uint64_t max_bytes);

    // As `open`, with nothing at the path (ENOENT) answered as nullopt.
    static Expected<std::optional<OutsideFile>> open_if_present(const std::filesystem::path& path,
                                                                Links links = Links::Follow);

private:
    OutsideFile(Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    // As `open`; the system's error number, when there is one, in `os_err`.
    static Expected<OutsideFile> open_at(int dirfd, const std::string& name, Links links, int& os_err);
    Fd fd_;
    uint64_t size_ = 0;
};

Expected<std::string> read_outside_file(int dirfd, const std::string& name, uint64_t max_bytes,
                                        Links links = Links::Follow);
Expected<std::string> read_outside_file(const std::filesystem::path& path, uint64_t max_bytes,
                                        Links links = Links::Follow);
// As above, with nothing at the path (ENOENT) answered as nullopt.
Expected<std::optional<std::string>> read_outside_file_if_present(const std::filesystem::path& path, uint64_t max_bytes,
                                                                  Links links = Links::Follow);

// A folder, for the `dirfd` of later opens; taken the same ways as a file.
Expected<Fd> open_outside_folder(int dirfd, const std::string& name, Links links);

// "the file is larger than 50 MB": the cause a read past `max_bytes` gives.
std::string too_large_text(uint64_t max_bytes);

// Links::Beneath where the kernel has no openat2: component by component,
// no link followed at all (stricter than the kernel: a link that would stay
// inside is refused too). -1 and errno (EXDEV for a way out) on failure.
// Used by the opens above; named here so tests can reach it on any kernel.
int open_beneath_by_parts(int dirfd, std::string_view name, int flags);

}  // namespace vantorel::util
