#pragma once
// The main (GTK) thread: every GTK, WebKit and JSC object is made, used and
// released there. Other threads reach it only through on_main_thread().
#include <cassert>
#include <functional>

namespace vantorel::window {

// Called once, on the main thread, before any window exists.
void remember_main_thread();
bool is_main_thread();

// Runs at once when called on the main thread, else queued for it; never
// waits for the main thread.
void on_main_thread(std::function<void()> fn);

}  // namespace vantorel::window

// Checked in debug builds wherever a GTK, WebKit or JSC object is touched.
#define VANTOREL_ASSERT_MAIN_THREAD() assert(::vantorel::shell::is_main_thread())
