#pragma once
// The heap after a burst. glibc gives each busy thread an arena of its own
// and keeps what was freed there for reuse, so ten streaming terminals
// leave their peak mapped long after they end; these keep the arenas few
// and hand what is free back to the system once a burst is over.

namespace vantorel::util {

// At most a few arenas for the whole process, and large blocks mapped for
// themselves. Call before any thread starts.
void limit_heap_arenas();

// Hands the free parts of every arena back to the system about a second
// from now, on a thread of its own: calls that come meanwhile are one trim.
void trim_heap_soon();

// The same now, on the calling thread.
void trim_heap();

}  // namespace vantorel::util
