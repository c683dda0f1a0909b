#pragma once
// Whole-file replacement that a crash cannot leave half written: a private
// temporary beside the target, flushed, renamed over it, the folder flushed.
#include "util/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::plugins {

util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// The temporary of a write of `target` by the process `pid`:
// `<name>.vantorel-save.<pid>.` followed by the six characters mkostemp
// puts there. No other name is ever taken for one.
std::string temporary_prefix(const std::filesystem::path& target, long pid);

// Removes the temporaries an interrupted write_file_atomic of `target` left:
// this user's regular files beside it with a name of temporary_prefix,
// written by this process (whose writes of `target` take the lock this is
// called under) or by one that no longer runs. A file named otherwise (a
// backup the user keeps, `settings.json.backup`), one of another user and
// one of a process still running stay, and so does what an earlier version
// left (`<name>.` and six characters), which a user's file can be named
// too. Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace vantorel::plugins
