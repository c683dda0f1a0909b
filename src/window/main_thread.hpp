#pragma once
// The main (GTK) thread: every GTK, WebKit and JSC object is made, used and
// released there. Other threads reach it only through on_main_thread().
#include <functional>

namespace vantorel::window {

// Called once, on the main thread, before any window exists.
void remember_main_thread();
bool is_main_thread();

// Queues `fn` for the main thread's loop, from any thread; never runs it at
// once, not even on the main thread, and never waits for it. Queued after
// the loop has ended, it does not run.
void on_main_thread(std::function<void()> fn);

// Ends the program with a line naming `where`: WebKit's objects touched off
// the main thread corrupt its JavaScript heap, and a crash long after
// would no longer say where.
[[noreturn]] void off_main_thread(const char* where);

}  // namespace vantorel::window

// Checked wherever a GTK, WebKit or JSC object is touched.
#define VANTOREL_ASSERT_MAIN_THREAD()                                                   \
    do {                                                                                \
        if (!::vantorel::window::is_main_thread()) ::vantorel::window::off_main_thread(__func__); \
    } while (0)
