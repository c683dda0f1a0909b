/*
 * Makes version-4 UUIDs and reads the wall clock. Both kinds of UUID draw 16 random bytes, from
 * libsodium or from a per-thread generator, and share `format_uuid` for the text.
 */
#include "util/ids.hpp"

#include "util/sodium.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantorel::util {

namespace {

// Overwrites the version and variant bits in `b` itself: 0xff becomes 0x4f in byte 6 and 0xbf in
// byte 8. `out` needs room for 36 characters, 32 digits and 4 hyphens, and gets no NUL.
void format_uuid(unsigned char (&b)[16], char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kHex[b[i] >> 4];
        out[at++] = kHex[b[i] & 0xF];
    }
}

std::string format_uuid(unsigned char (&b)[16]) {
    std::string out(36, '-');
    format_uuid(b, out.data());
    return out;
}

// xoshiro256**: fast, 256 bits of state, seeded from the system's source.
class Xoshiro {
public:
    Xoshiro() {
        ensure_sodium();
        // An all-zero state would stay zero and yield 0 forever, so it is drawn again.
        do randombytes_buf(s_, sizeof s_);
        while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);
    }
    uint64_t next() {
        const uint64_t out = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return out;
    }

private:
    // `k` must lie between 1 and 63, as a shift by 64 is undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

}  // namespace

std::string uuid_v4() {
    ensure_sodium();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    return format_uuid(b);
}

void fast_uuid_v4(char (&out)[36]) {
    // One generator per thread needs no lock; it is seeded at the thread's first call.
    thread_local Xoshiro gen;
    unsigned char b[16];
    const uint64_t hi = gen.next(), lo = gen.next();
    std::memcpy(b, &hi, 8);
    std::memcpy(b + 8, &lo, 8);
    format_uuid(b, out);
}

std::string fast_uuid_v4() {
    char out[36];
    fast_uuid_v4(out);
    // The length is passed because `out` has no terminating NUL.
    return std::string(out, sizeof out);
}

// The system clock can be set back, so later calls may give smaller values.
int64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

}  // namespace vantorel::util
