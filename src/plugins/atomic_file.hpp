#pragma once
// Whole-file replacement that a crash cannot leave half written: a private
// temporary beside the target, flushed, renamed over it, the folder flushed.
#include "util/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::plugins {

util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// Removes the temporaries an interrupted write_file_atomic of `target` left:
// this user's regular files beside it named `<name>.XXXXXX`, the six
// characters mkostemp puts there, and nothing else. Only where no write of
// `target` can be under way (under the lock its writes take). Answers how
// many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace vantorel::plugins
