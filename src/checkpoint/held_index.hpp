#pragma once
// A worktree's index held as git holds it while it writes one (its
// `index.lock`, created exclusively), with a copy of the index to stage and
// commit from. The user's index is read by no run of ours and changed by
// none: it stays as it was until the commit is made, and only then is the
// copy, which matches the new commit, put in its place. No git command of
// anyone else can change the index meanwhile: it finds the lock, as it
// would find git's own. The lock says it is the program's (and which
// process took it), so one a killed run left is taken back by a later pass
// instead of stopping git there for good.
#include "util/expected.hpp"

#include <optional>
#include <string>

namespace vantorel::checkpoint {

class HeldIndex {
public:
    // `git_dir` is the worktree's own git folder. Fails, leaving everything
    // as it was, when the index is held already (a git command runs there)
    // or no copy can be made.
    static util::Expected<HeldIndex> take(const std::string& git_dir);

    HeldIndex(HeldIndex&& o) noexcept;
    HeldIndex& operator=(HeldIndex&&) = delete;
    HeldIndex(const HeldIndex&) = delete;
    HeldIndex& operator=(const HeldIndex&) = delete;
    // Removes the copy and lets the index go, unchanged.
    ~HeldIndex();

    // The copy's path, for GIT_INDEX_FILE.
    const std::string& copy() const { return copy_; }
    // Puts the copy in the index's place and lets the index go.
    util::Expected<void> replace();

private:
    HeldIndex(std::string index, std::string copy) : index_(std::move(index)), copy_(std::move(copy)) {}
    void release();

    std::string index_;  // empty once let go
    std::string copy_;
};

}  // namespace vantorel::checkpoint
