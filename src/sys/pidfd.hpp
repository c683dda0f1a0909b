#pragma once
// Waiting for and signalling a child through its pidfd, so a pid the
// system has already reused is never hit.
#include "sys/process.hpp"

#include <signal.h>
#include <sys/types.h>

namespace vantorel::sys {

// Raw system calls: glibc 2.36 declares its wrappers without C linkage.
int pidfd_open(pid_t pid);
bool pidfd_send_signal(int pidfd, int sig);

// waitid on a pidfd. 0: reaped (info filled), 1: still running (only when
// not blocking), -1: error in errno. EINTR is retried.
int wait_pidfd(int pidfd, siginfo_t& info, bool block);

ExitStatus status_of(const siginfo_t& info);

}  // namespace vantorel::sys
