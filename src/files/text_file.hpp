#pragma once
// Whole-file reading and writing for the editor. Reads go through the one
// reader of outside files (regular files only, up to a size cap). Writes go
// to a temporary file in the same folder that is flushed and renamed over
// the target, so a failed write leaves the old content; the old file's mode
// is kept, and a link's target is written.
#include "util/expected.hpp"

#include <cstdint>
#include <string>

namespace vantorel::files {

inline constexpr uint64_t kMaxTextFile = 50ull * 1000 * 1000;

util::Expected<std::string> read_text_file(const std::string& path, uint64_t max_bytes = kMaxTextFile);
util::Expected<void> write_text_file(const std::string& path, const std::string& content);

}  // namespace vantorel::files
