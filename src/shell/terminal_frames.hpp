#pragma once
// The frames of the page's terminal stream, written by the core and by the
// page's own process (its acknowledgements), so both share this header and
// nothing else:
//
//   kind (1 byte) | id length (1 byte) | size (4 bytes, little-endian) |
//   session id | payload
//
// Bytes, replays and ends go to the page, their size the payload's length
// (an end's payload is the JSON text of the session's "pty-exit"; a
// replay's is what the session printed lately, never acknowledged). An acknowledgement
// comes back: its size counts the session's bytes xterm.js wrote, and it
// has no payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::shell::frames {

inline constexpr char kBytes = 0;
inline constexpr char kEnd = 1;
inline constexpr char kReplay = 2;
inline constexpr char kAck = 3;
inline constexpr std::size_t kHeader = 6;
inline constexpr std::size_t kMaxId = 255;

// Writes a header into `out`, which holds kHeader + kMaxId bytes; returns its length.
inline std::size_t write_header(char* out, char kind, std::string_view id, std::uint32_t size) {
    out[0] = kind;
    out[1] = static_cast<char>(id.size());
    for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    id.copy(out + kHeader, id.size());
    return kHeader + id.size();
}

inline void append_header(std::string& out, char kind, std::string_view id, std::uint32_t size) {
    char header[kHeader + kMaxId];
    out.append(header, write_header(header, kind, id, size));
}

inline std::uint32_t size_of(const char* header) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[2 + i])) << (8 * i);
    return v;
}

}  // namespace vantorel::shell::frames
