#pragma once
// The frames of the page's call socket, written by the core and by the
// page's own process (its extension), so both share this header and
// nothing else:
//
//   kind (1 byte) | id (4 bytes) | size (4 bytes) | payload (size bytes)
//
// numbers little-endian. The page sends its calls (the id its own number
// for the call, the payload the call's JSON text) and says when it has
// handled a batch of events (the batch's id, no payload), and before that,
// when its listeners still hold the batch, that it took it. The core sends a
// call's reply (its JSON text) whole, in parts (the text cut anywhere; the
// reply frame carries the last part), or a large one in pieces: a head
// (the path to the array it splits, a newline, the reply with that array
// emptied), the array's elements in runs (each run an array's JSON text),
// and an end; and the batches of events ([[name, payload], ...]), a large
// one in parts as a reply is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::shell::page_frames {

// From the page.
inline constexpr char kCall = 'c';
inline constexpr char kBatchDone = 'd';
inline constexpr char kBatchTaken = 'a';
// To the page.
inline constexpr char kReply = 'r';
inline constexpr char kReplyPart = 't';
inline constexpr char kReplyHead = 'h';
inline constexpr char kReplyPiece = 'p';
inline constexpr char kReplyEnd = 'e';
inline constexpr char kEvents = 'v';
inline constexpr char kEventsPart = 'w';

inline constexpr std::size_t kHeader = 9;

inline void put_u32(char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::uint32_t get_u32(const char* at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return v;
}

inline void append_frame(std::string& out, char kind, std::uint32_t id, std::string_view payload) {
    char header[kHeader];
    header[0] = kind;
    put_u32(header + 1, id);
    put_u32(header + 5, static_cast<std::uint32_t>(payload.size()));
    out.append(header, kHeader);
    out.append(payload);
}

struct Frame {
    char kind = 0;
    std::uint32_t id = 0;
    std::uint32_t size = 0;
};

inline Frame read_header(const char* at) { return Frame{at[0], get_u32(at + 1), get_u32(at + 5)}; }

}  // namespace vantorel::shell::page_frames
