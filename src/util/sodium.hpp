#pragma once
// libsodium is initialised once per process, by whichever caller needs it
// first; a machine where it cannot start ends the program.

namespace vantorel::util {

void ensure_sodium();

}  // namespace vantorel::util
