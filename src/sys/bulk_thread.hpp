#pragma once
// Threads that move bulk output (terminal readers, the terminal stream's
// sender, dev-server readers) share the process's scheduling group with the
// threads that answer the page's calls, which then waited behind them at
// every hop of a call. Marked as bulk, such a thread runs at a lower
// priority, so the group's other threads go first.
//
// The kernel lets an unprivileged thread lower its priority but not raise
// it again, and what a thread starts inherits it: a bulk thread starts no
// process (the start is refused) and no thread of its own.

namespace vantorel::sys {

// The calling thread as a bulk one, for good; false where the kernel
// refuses it.
bool run_as_bulk();

// Whether the calling thread runs as a bulk one.
bool is_bulk_thread();

}  // namespace vantorel::sys
