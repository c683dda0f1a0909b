#pragma once
// Which checkpoints were made by hand: the program's own record of their
// commits, kept in the worktree's own git folder (so it goes with the
// worktree), and never told from a commit's subject, which anyone can write.
#include "util/expected.hpp"

#include <string>
#include <vector>

namespace vantorel::checkpoint {

inline constexpr const char* kByHandRecord = "vantorel-checkpoints";
// The newest commits kept; older ones are long past any interval.
inline constexpr size_t kByHandKept = 64;

// Adds `commit` (a full hash) to the record in `git_dir`, written whole to
// a temporary beside it and renamed over it.
util::Expected<void> note_made_by_hand(const std::string& git_dir, const std::string& commit);
// The recorded commits, oldest first; none when there is no record.
std::vector<std::string> made_by_hand(const std::string& git_dir);

}  // namespace vantorel::checkpoint
