#pragma once
// codex's session file (its "rollout") as the record of the changes a run
// made: codex's JSON output names only the paths and kinds of a file change,
// while the session file holds, for each applied patch, every file's own
// diff as codex computed it ("FileChange" items). The file is codex's: it is
// only read, a bounded piece at a time, from where the run began.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::agents::spawn {

namespace fs = std::filesystem;

// One file of a recorded change, with its diff in the events' form (absent
// when the record held none that reads as one).
struct RecordedFile {
    std::string path;
    std::optional<std::string> diff;
    std::optional<std::string> moved_to;  // where an update moved the file
    bool operator==(const RecordedFile&) const = default;
};
using RecordedChange = std::vector<RecordedFile>;

// What a diff shows at most: the head of a recorded text, as the head of an
// added file read from the worktree.
inline constexpr std::size_t kRecordedHead = 64 * 1024;

// The diff of one entry of a FileChange item: an update's unified diff as its
// removed ("old") and added ("new") lines, an added file's content as new
// lines, a deleted file's as old ones; each side at most its first 20 lines
// of the first kRecordedHead bytes. Nothing for an entry that holds none.
std::optional<std::string> recorded_diff(const nlohmann::json& entry);

// The change one session-file line records: an "event_msg" whose
// "item_completed" item is a "FileChange". Nothing for any other line.
std::optional<RecordedChange> recorded_change(const nlohmann::json& line);

// The session file of codex's thread `thread_id` under `codex_home`
// (sessions/YYYY/MM/DD/rollout-…-<id>.jsonl), looked for in the newest
// kDayFolders day folders. Nothing for an id that is not one codex makes.
inline constexpr std::size_t kDayFolders = 62;
std::optional<fs::path> find_rollout(const fs::path& codex_home, std::string_view thread_id);

// The changes a session file records past an offset, read as it grows. A
// run of codex is one turn: the start of a turn drops what came before it.
class RolloutReader {
public:
    // Bytes read per look, and the longest line kept: a longer one (a huge
    // patch) is passed over.
    static constexpr std::size_t kReadCap = 8u << 20;
    static constexpr std::size_t kMaxLine = 4u << 20;
    // Recorded changes held while no event asks for them.
    static constexpr std::size_t kMaxQueued = 256;

    RolloutReader(fs::path file, uint64_t offset) : file_(std::move(file)), offset_(offset) {}

    // Reads what was appended since the last look, at most kReadCap bytes:
    // how many, or nothing when the file could not be read.
    std::optional<std::size_t> read_more();

    // The first recorded change not yet taken that names every path, taken.
    std::optional<RecordedChange> take(const std::vector<std::string>& paths);

    uint64_t offset() const { return offset_; }
    const fs::path& file() const { return file_; }

private:
    void line(std::string_view text);

    fs::path file_;
    uint64_t offset_;
    std::string pending_;  // the start of a line not yet ended
    bool discarding_ = false;
    std::vector<RecordedChange> queued_;
};

}  // namespace vantorel::agents::spawn
