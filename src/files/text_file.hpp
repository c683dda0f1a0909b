#pragma once
// Whole-file reading and writing for the editor. Reads take regular files
// only, up to a size cap, so a FIFO or a device can neither hang the call nor
// fill memory. Writes take absolute paths only and go to a temporary file in
// the same folder that gets the old file's owner, mode and extended
// attributes, is flushed and renamed over the target (the folder flushed
// after), so a failed write leaves the old content; a link's target is
// written. A file with further hard links, in a folder we may not write, or
// whose owner or attributes the replacement could not take, is written in
// place instead.
#include "util/expected.hpp"

#include <cstdint>
#include <string>

namespace vantorel::files {

inline constexpr uint64_t kMaxTextFile = 50ull * 1000 * 1000;

util::Expected<std::string> read_text_file(const std::string& path, uint64_t max_bytes = kMaxTextFile);
util::Expected<void> write_text_file(const std::string& path, const std::string& content);

// Reads a regular file through `dirfd` whole when it holds at most
// `max_bytes`; the error is the bare cause (no path).
util::Expected<std::string> read_regular(int dirfd, const char* name, uint64_t max_bytes);

}  // namespace vantorel::files
