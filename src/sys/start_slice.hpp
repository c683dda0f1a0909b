#pragma once
// A short scheduler slice for the few steps a new child takes before exec.
// The child starts in this process's scheduling group, where the window and
// its page may hold the CPUs for a full slice each: with a short slice
// (which the child inherits) it takes those steps at once instead of after
// them. The thread and the child then go back to the kernel's default slice.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vantorel::sys {

// The calling thread asks for the short slice for good: a thread that only
// takes short steps when woken then takes them at once. False where the
// kernel refuses it (the thread is not a normal one).
bool keep_short_slice();

class StartSlice {
public:
    StartSlice();   // asks for the short slice; a kernel without slices ignores it
    ~StartSlice();  // the default slice again
    StartSlice(const StartSlice&) = delete;
    StartSlice& operator=(const StartSlice&) = delete;

    // Gives the started child the default slice.
    void settle(pid_t child) const;

    // The slice the kernel reports for `pid` (0: the calling thread), in
    // nanoseconds; nullopt when it reports none.
    static std::optional<std::uint64_t> slice_of(pid_t pid = 0);

private:
    bool changed_ = false;  // the thread's slice, to put back
    bool settles_ = false;  // the child's, to put back
    std::uint32_t policy_ = 0;
    std::int32_t nice_ = 0;
};

}  // namespace vantorel::sys
