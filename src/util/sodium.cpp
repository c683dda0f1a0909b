/*
 * Starts libsodium through a function-local static, whose initialiser runs once even when several
 * threads call at the same time.
 */
#include "util/sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vantorel::util {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("[vantorel] libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace vantorel::util
