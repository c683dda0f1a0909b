#include "window/main_thread.hpp"

#include "util/log.hpp"

#include <glib.h>

#include <cstdlib>
#include <thread>

namespace vantorel::window {

namespace {

std::thread::id g_main_thread;

gboolean run_function(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void remember_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Not g_main_context_invoke: it runs the function at once on any thread that
// can take the main context (before the loop runs, after it ended, during
// the exit clean-up) and re-entrantly on the main thread, inside whatever
// WebKit or GTK call is under way there.
void on_main_thread(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_function, new std::function<void()>(std::move(fn)), delete_function);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void off_main_thread(const char* where) {
    util::log("[vantorel] {} ran off the main thread; ending before WebKit's heap is harmed", where);
    std::abort();
}

}  // namespace vantorel::window
