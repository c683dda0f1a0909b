#pragma once
// Whole-file replacement that a crash cannot leave half written: a private
// temporary beside the target, flushed, renamed over it, the folder flushed.
#include "util/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::plugins {

util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

}  // namespace vantorel::plugins
