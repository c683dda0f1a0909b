#pragma once
#include <cstdint>
#include <string>

namespace vantorel::util {

// Random version-4 UUID, lower-case hyphenated, from libsodium's generator.
std::string uuid_v4();

// Whole milliseconds since the Unix epoch; 0 for a clock before it.
int64_t now_ms();
// Whole seconds since the Unix epoch; 0 for a clock before it.
int64_t now_secs();

}  // namespace vantorel::util
