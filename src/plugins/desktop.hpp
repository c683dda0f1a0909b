#pragma once
// What the dialog, opener, notification, window and process commands need
// from the desktop, without any window-system type: the GTK layer
// implements it, tests drive the commands with a fake. Every operation
// answers through `done`, on whichever thread; it may be later (a dialog
// waits for the user).
#include "util/expected.hpp"
#include "util/json.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::plugins {

using Done = std::function<void(util::Expected<util::Json>)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialog {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
};

enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title;
    std::string message;
    std::string kind = "info";  // info, warning, error
    MessageButtons buttons = MessageButtons::Ok;
    std::string ok_label;      // empty: the default label
    std::string cancel_label;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Paths chosen: null when cancelled, a path, or a list when `multiple`.
    virtual void choose_files(FileDialog dialog, Done done) = 0;
    // true for OK / Yes.
    virtual void show_message(MessageDialog dialog, Done done) = 0;
    virtual void notify(std::string title, std::string body, Done done) = 0;
    virtual void open_uri(std::string uri, Done done) = 0;
    virtual void reveal(std::string path, Done done) = 0;
    // The window's facts: title, focused, visible, maximized, minimized,
    // fullscreen, scaleFactor, theme, innerSize {width, height}.
    virtual void window_state(std::string label, Done done) = 0;
    virtual void set_theme(std::string label, std::optional<std::string> theme, Done done) = 0;
    virtual void set_background_color(std::string label, util::Json rgba, Done done) = 0;
    // Leaves through the normal exit clean-up, then exits with `code` or
    // starts the program again.
    virtual void exit(int code, bool restart) = 0;
};

struct DesktopHost {
    static constexpr const char* kStateName = "vantorel::plugins::DesktopHost";
    std::shared_ptr<Desktop> desktop;
};

// Awaits one desktop operation; the answer resumes the task on its own
// executor.
template <class Start>
boost::asio::awaitable<util::Expected<util::Json>> await_desktop(Start start) {
    auto init = [start = std::move(start)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        start([held, ex](util::Expected<util::Json> r) mutable {
            boost::asio::post(ex, [held, r = std::move(r)]() mutable { std::move (*held)(std::move(r)); });
        });
    };
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(util::Expected<util::Json>)>(
        std::move(init), boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace vantorel::plugins
