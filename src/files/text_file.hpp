#pragma once
// Whole-file reading and writing for the editor. Reads go through the one
// reader of outside files (regular files only, up to a size cap). Writes take
// absolute paths only and go to a temporary file in the same folder that gets
// the old file's owner, mode and extended attributes, is flushed and renamed
// over the target (the folder flushed after), so a failed write leaves the
// old content; a link's target is written. A file with further hard links, in
// a folder we may not write, or whose owner or attributes the replacement
// could not take, is written in place instead.
#include "util/expected.hpp"

#include <cstdint>
#include <string>

namespace vantorel::files {

inline constexpr uint64_t kMaxTextFile = 50ull * 1000 * 1000;

util::Expected<std::string> read_text_file(const std::string& path, uint64_t max_bytes = kMaxTextFile);
// A failure answer means nothing changed: once the new content is in
// place, a failed flush is logged and the answer is success.
util::Expected<void> write_text_file(const std::string& path, const std::string& content);
// How the folder is flushed after the rename (`flush_folder`; a test gives
// one that fails).
using FlushFolder = util::Expected<void> (*)(const std::string& folder);
util::Expected<void> flush_folder(const std::string& folder);
util::Expected<void> write_text_file(const std::string& path, const std::string& content, FlushFolder flush);

}  // namespace vantorel::files
