#pragma once
// Threads that move bulk output (terminal readers, the terminal stream's
// sender, dev-server readers) share the process's scheduling group with the
// threads that answer the page's calls, which then waited behind them at
// every hop of a call. Marked as bulk, such a thread runs only where no
// other thread of the group wants the CPU: the group's share of the CPUs,
// and so the bulk threads' throughput against other programs, stays.
//
// The kernel lets an unprivileged thread lower itself but not come back,
// and what a thread starts inherits its policy: a process started from a
// bulk thread is given the normal policy back before exec (or fails to
// start where the kernel refuses that), and a bulk thread starts no thread
// of its own.

namespace vantorel::sys {

// The calling thread as a bulk one; false where the kernel refuses it.
bool run_as_bulk();

// Whether the calling thread runs as a bulk one.
bool is_bulk_thread();

}  // namespace vantorel::sys
