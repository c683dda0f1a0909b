/*
 * Wraps the pidfd system calls for opening, signalling and waiting, and turns what the wait
 * reports into an ExitStatus.
 */
#include "sys/pidfd.hpp"

#include "sys/io.hpp"

#include <cerrno>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorel::sys {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_send_signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

int wait_pidfd(int pidfd, siginfo_t& info, bool block) {
    for (;;) {
        info = {};
        const int r = retry_eintr(
            [&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG)); });
        // With WNOHANG, waitid also succeeds when nothing has ended; info was zeroed above, so
        // si_pid still 0 means still running.
        if (r == 0) return info.si_pid == 0 ? 1 : 0;
        if (errno == EAGAIN && block) {  // the pidfd was made non-blocking elsewhere
            (void)wait_readable(pidfd, std::nullopt);
            continue;
        }
        return -1;
    }
}

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
        st.code = info.si_status;
    } else {
        // Ended by a signal: si_status then holds the signal's number, not an exit code.
        st.code = -1;
        st.signal = info.si_status;
    }
    return st;
}

}  // namespace vantorel::sys
