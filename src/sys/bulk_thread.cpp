#include "sys/bulk_thread.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel::sys {

namespace {

// A tenth of a normal thread's weight: it still gets its turn where the
// group's other threads keep the CPUs busy (SCHED_IDLE, a hundredth of
// that, halved a terminal flood once every CPU was taken).
constexpr int kBulkNice = 10;

thread_local bool t_bulk = false;

}  // namespace

bool run_as_bulk() {
    if (t_bulk) return true;
    // Real-time and deadline threads keep what they have.
    const int policy = ::sched_getscheduler(0);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno != 0) return false;
    t_bulk = nice >= kBulkNice || ::setpriority(PRIO_PROCESS, self, kBulkNice) == 0;
    return t_bulk;
}

bool is_bulk_thread() { return t_bulk; }

}  // namespace vantorel::sys
