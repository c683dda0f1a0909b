#include "sys/start_slice.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantorel::sys {

namespace {

// The kernel's struct sched_attr (its first version): its header clashes
// with <sched.h>.
struct sched_attr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
    std::uint32_t sched_util_min;
    std::uint32_t sched_util_max;
};
static_assert(sizeof(sched_attr) == 56);

// The kernel's shortest slice for a normal thread (it clamps to 0.1 ms).
constexpr std::uint64_t kStartSliceNs = 100'000;

// Raw system calls: glibc 2.36 has no wrappers.
bool get_attr(pid_t pid, sched_attr& attr) {
    attr = sched_attr{};
    return ::syscall(SYS_sched_getattr, pid, &attr, sizeof attr, 0) == 0;
}

// The policy and nice value as they are, with `slice` (0: the default).
bool set_slice(pid_t pid, std::uint32_t policy, std::int32_t nice, std::uint64_t slice) {
    sched_attr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = policy;
    attr.sched_nice = nice;
    attr.sched_runtime = slice;
    return ::syscall(SYS_sched_setattr, pid, &attr, 0) == 0;
}

// Real-time, deadline and idle threads keep what they have.
bool normal(const sched_attr& attr) { return attr.sched_policy == SCHED_OTHER || attr.sched_policy == SCHED_BATCH; }

}  // namespace

bool keep_short_slice() {
    sched_attr own;
    return get_attr(0, own) && normal(own) && set_slice(0, own.sched_policy, own.sched_nice, kStartSliceNs);
}

StartSlice::StartSlice() {
    sched_attr own;
    if (!get_attr(0, own) || !normal(own)) return;
    policy_ = own.sched_policy;
    nice_ = own.sched_nice;
    // A thread that keeps a short slice for good keeps it; its child does not.
    if (own.sched_runtime != 0 && own.sched_runtime <= kStartSliceNs) {
        settles_ = true;
        return;
    }
    changed_ = set_slice(0, policy_, nice_, kStartSliceNs);
    settles_ = changed_;
}

StartSlice::~StartSlice() {
    if (changed_) (void)set_slice(0, policy_, nice_, 0);
}

void StartSlice::settle(pid_t child) const {
    // A child that took another user's identity (a set-user-ID program)
    // refuses this and keeps the short slice: it is only preempted sooner.
    if (settles_ && child > 0) (void)set_slice(child, policy_, nice_, 0);
}

std::optional<std::uint64_t> StartSlice::slice_of(pid_t pid) {
    sched_attr attr;
    if (!get_attr(pid, attr)) return std::nullopt;
    return attr.sched_runtime;
}

}  // namespace vantorel::sys
