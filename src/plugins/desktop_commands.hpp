#pragma once
// The dialog, opener, notification, window, process and os commands.
#include "ipc/request.hpp"

#include <string_view>

namespace vantorel::plugins::desktop {

// The opener's admitted URL kinds: mailto:, tel:, http://, https://
// (scheme compared without regard to case).
bool url_allowed(std::string_view url);

using Task = boost::asio::awaitable<ipc::Answer>;

Task dialog_open(ipc::Request req);
Task dialog_save(ipc::Request req);
Task dialog_message(ipc::Request req);
Task dialog_ask(ipc::Request req);
Task dialog_confirm(ipc::Request req);

Task open_url(ipc::Request req);
Task reveal_item_in_dir(ipc::Request req);

Task notify(ipc::Request req);
ipc::Answer permission_granted(ipc::Request& req);
ipc::Answer permission_state(ipc::Request& req);

Task window_title(ipc::Request req);
Task window_is_focused(ipc::Request req);
Task window_is_visible(ipc::Request req);
Task window_is_maximized(ipc::Request req);
Task window_is_minimized(ipc::Request req);
Task window_is_fullscreen(ipc::Request req);
Task window_scale_factor(ipc::Request req);
Task window_theme(ipc::Request req);
Task window_inner_size(ipc::Request req);
Task window_set_theme(ipc::Request req);
Task window_set_background_color(ipc::Request req);

ipc::Answer process_exit(ipc::Request& req);
ipc::Answer process_restart(ipc::Request& req);

ipc::Answer os_arch(ipc::Request& req);
ipc::Answer os_exe_extension(ipc::Request& req);
ipc::Answer os_family(ipc::Request& req);
ipc::Answer os_locale(ipc::Request& req);
ipc::Answer os_type(ipc::Request& req);
ipc::Answer os_platform(ipc::Request& req);
ipc::Answer os_version(ipc::Request& req);

// The path plugin's kind number of the home folder, the one kind served:
// the page needs it to expand a typed "~".
inline constexpr int kHomeDirectory = 21;
ipc::Answer path_resolve_directory(ipc::Request& req);

}  // namespace vantorel::plugins::desktop
