#pragma once
// A large reply cut into pieces the page can parse one turn of its loop at a
// time: the one array that holds most of the text is taken out, its elements
// sent in runs, and the rest (the skeleton) sent with the path to that array.
// Pure text work: no JSON document is built, so tens of megabytes cost tens
// of milliseconds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::bridge {

struct ReplyPieces {
    // A JSON array of the keys (as written in the reply, still escaped) and
    // indices leading from the root to the array, e.g. ["value","files"].
    std::string path_json;
    // The reply with that array emptied to [], every other byte as it was.
    std::string skeleton;
    // The array's elements in order, in runs of about `piece_bytes`, each a
    // JSON array text of the elements as written.
    std::vector<std::string> pieces;
};

// The reply cut as above; nullopt when the text is not valid JSON, when no
// single array holds most of it (a key on the way occurs twice, the way is
// deeper than 16, it ends at a scalar), or when that array is shorter than
// two pieces and not worth cutting.
std::optional<ReplyPieces> split_reply(std::string_view reply_json, std::size_t piece_bytes);

}  // namespace vantorel::bridge
