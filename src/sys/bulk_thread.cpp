#include "sys/bulk_thread.hpp"

#include <sched.h>

namespace vantorel::sys {

namespace {
thread_local bool t_bulk = false;
}

bool run_as_bulk() {
    if (t_bulk) return true;
    // Real-time and deadline threads keep what they have.
    const int policy = ::sched_getscheduler(0);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;
    const sched_param none{};
    t_bulk = ::sched_setscheduler(0, SCHED_IDLE, &none) == 0;
    return t_bulk;
}

bool is_bulk_thread() { return t_bulk; }

}  // namespace vantorel::sys
