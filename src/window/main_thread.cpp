#include "window/main_thread.hpp"

#include <glib.h>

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

void on_main_thread(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                               delete_function);
}

}  // namespace vantorel::window
