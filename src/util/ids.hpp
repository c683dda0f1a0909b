#pragma once
#include <cstdint>
#include <string>

namespace vantorel::util {

// Random version-4 UUID, lower-case hyphenated, from libsodium's generator.
std::string uuid_v4();

// The same form from a generator seeded once per thread from libsodium's:
// unique, cheap, and not secret. For ids of records made by the thousand
// (events); tokens, run ids and anything guessable-sensitive use uuid_v4().
std::string fast_uuid_v4();
// The same, written into `out` without a string of its own.
void fast_uuid_v4(char (&out)[36]);

// Whole milliseconds since the Unix epoch; 0 for a clock before it.
int64_t now_ms();
// Whole seconds since the Unix epoch; 0 for a clock before it.
int64_t now_secs();

}  // namespace vantorel::util
