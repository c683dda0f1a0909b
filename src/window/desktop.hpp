#pragma once
// The GTK side of the plugins' Desktop: dialogs, desktop notifications over
// D-Bus, opening addresses and folders, and the windows' facts. Every GTK
// call is made on the main thread.
#include "plugins/desktop.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace vantorel::window {

struct DesktopHooks {
    std::function<GtkWindow*(const std::string& label)> window;  // nullptr when none
    std::function<void(int code, bool restart)> exit;             // called on the main thread
};

std::shared_ptr<plugins::Desktop> make_gtk_desktop(DesktopHooks hooks);

}  // namespace vantorel::window
