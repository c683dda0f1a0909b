/*
 * Carries out the plugins' desktop requests with GTK and GIO: dialogs, notifications, opening and
 * revealing files, window state and looks, and exit. Each method packs its arguments into a lambda
 * for on_main_thread, and the GTK and GIO calls happen in there. Results travel back through the
 * Done callback, as a Json value or as an error text, and each path calls it once; exit has no
 * callback. Windows are found by label through the hooks, the one state the methods share.
 */
#include "window/desktop.hpp"

#include "plugins/messages.hpp"
#include "window/main_thread.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace vantorel::window {

namespace {

using plugins::Done;
using util::Json;

// Takes ownership of the error: the message is copied before the free, and the caller must not
// touch the pointer afterwards. Null is accepted and gives a general text.
util::Expected<Json> from_gerror(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return util::err(std::move(text));
}

// Lambdas that need hooks_ capture a plain this, which does not keep the object alive, so it must
// exist until they have run.
class GtkDesktop final : public plugins::Desktop {
public:
    explicit GtkDesktop(DesktopHooks hooks) : hooks_(std::move(hooks)) {}

    void choose_files(plugins::FileDialog d, Done done) override {
        on_main_thread([this, d = std::move(d), done = std::move(done)]() mutable {
            auto action = d.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                 : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
            // May point into d.title, which the lambda owns and which therefore lasts as long as
            // the dialog.
            const char* title = d.title.empty() ? (d.directory ? "Choose a folder" : d.save ? "Save as" : "Choose a file")
                                                : d.title.c_str();
            GtkFileChooserNative* chooser =
                gtk_file_chooser_native_new(title, hooks_.window("main"), action, nullptr, nullptr);
            auto* fc = GTK_FILE_CHOOSER(chooser);
            gtk_file_chooser_set_select_multiple(fc, d.multiple);
            if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (!d.default_path.empty()) {
                // An existing folder becomes the starting place; other paths are taken as the
                // suggested name when saving, or as the file to preselect when opening.
                if (g_file_test(d.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
                    gtk_file_chooser_set_current_folder(fc, d.default_path.c_str());
                } else if (d.save) {
                    gtk_file_chooser_set_current_name(fc, d.default_path.c_str());
                } else {
                    gtk_file_chooser_set_filename(fc, d.default_path.c_str());
                }
            }
            for (const auto& f : d.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.name.c_str());
                // Extensions are expected without a dot: png becomes the pattern *.png.
                for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
                // The chooser takes over the new filter's floating reference, so there is nothing
                // to release here.
                gtk_file_chooser_add_filter(fc, filter);
            }
            // Runs a nested main loop until the user answers, so other main-loop events are
            // handled meanwhile.
            gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
            // Stays null when the user cancels, which tells the caller that nothing was chosen.
            Json out(nullptr);
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(fc);
                Json list = Json::array();
                for (GSList* it = files; it; it = it->next) {
                    // The Json string is a copy, so the name can be freed at once; the list nodes
                    // are freed separately after the loop.
                    list.push_back(static_cast<const char*>(it->data));
                    g_free(it->data);
                }
                g_slist_free(files);
                // The shape follows the request and not the number of files: with multiple set,
                // one chosen file still comes back as an array of one.
                if (d.multiple) out = std::move(list);
                else if (!list.empty()) out = list.at(0);
            }
            // A native chooser is a plain GObject and no widget, so it is released by unref and
            // not by gtk_widget_destroy.
            g_object_unref(chooser);
            done(std::move(out));
        });
    }

    void show_message(plugins::MessageDialog d, Done done) override {
        on_main_thread([this, d = std::move(d), done = std::move(done)]() mutable {
            auto type = d.kind == "error" ? GTK_MESSAGE_ERROR : d.kind == "warning" ? GTK_MESSAGE_WARNING
                                                                                    : GTK_MESSAGE_INFO;
            // A plain message that offers a choice is shown as a question; warnings and errors
            // keep their own type.
            if (d.buttons != plugins::MessageButtons::Ok && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
            // The text goes through "%s" because GTK treats this argument as a printf format, and
            // a percent sign in the message would otherwise be interpreted. GTK_BUTTONS_NONE
            // leaves the buttons to the code below.
            GtkWidget* dialog = gtk_message_dialog_new(hooks_.window("main"), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                       "%s", d.message.c_str());
            if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
            // The underscore in the fallback labels marks the keyboard mnemonic.
            auto label = [](const std::string& given, const char* fallback) {
                return given.empty() ? std::string(fallback) : given;
            };
            if (d.buttons == plugins::MessageButtons::YesNo) {
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(d.cancel_label, "_No").c_str(), GTK_RESPONSE_NO);
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(d.ok_label, "_Yes").c_str(), GTK_RESPONSE_YES);
            } else if (d.buttons == plugins::MessageButtons::OkCancel) {
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(d.cancel_label, "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(d.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
            } else {
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(d.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
            }
            gint response = gtk_dialog_run(GTK_DIALOG(dialog));
            // gtk_dialog_run leaves the dialog in existence, and GTK itself holds a reference to
            // top-level windows, so it has to be destroyed explicitly.
            gtk_widget_destroy(dialog);
            // Closing the dialog without a button gives another response code and so counts as
            // false, even when OK is the only button.
            done(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
        });
    }

    // The freedesktop notification service, reached over the session bus,
    // from the main thread like every other GObject call here.
    void notify(std::string title, std::string body, Done done) override {
        on_main_thread([title = std::move(title), body = std::move(body), done = std::move(done)]() mutable {
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            // Leaves before the builders are set up, so nothing but the error needs freeing.
            if (!bus) return done(from_gerror(error));
            GVariantBuilder actions;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            // The reply arrives after this lambda has returned, so the callback moves to the heap
            // and is passed along as user data.
            auto* held = new Done(std::move(done));
            // g_variant_new consumes both builders, here empty, and the call takes over the
            // floating variant. The 0 means that no earlier notification is replaced, -1 leaves
            // the display time to the service, and 5000 is the limit in milliseconds for the
            // reply.
            g_dbus_connection_call(
                bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", "Notify",
                g_variant_new("(susssasa{sv}i)", "Vantorel", 0u, "", title.c_str(), body.c_str(), &actions, &hints,
                              -1),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                +[](GObject* source, GAsyncResult* res, gpointer data) {
                    // Takes back the heap copy, so it is freed on both the error and the success
                    // path.
                    std::unique_ptr<Done> d(static_cast<Done*>(data));
                    GError* e = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
                    if (!reply) return (*d)(from_gerror(e));
                    // The reply carries the notification's id, which is not passed on.
                    g_variant_unref(reply);
                    (*d)(Json(nullptr));
                },
                held);
            // Drops just this function's reference; the pending call keeps its own on the
            // connection.
            g_object_unref(bus);
        });
    }

    void open_uri(std::string uri, Done done) override {
        on_main_thread([uri = std::move(uri), done = std::move(done)] {
            GError* error = nullptr;
            // Success means that a handler was launched, not that it has finished or shown
            // anything.
            if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return done(from_gerror(error));
            done(Json(nullptr));
        });
    }

    // The file manager's ShowItems; without one, the folder is opened.
    void reveal(std::string path, Done done) override {
        on_main_thread([path = std::move(path), done = std::move(done)] {
            GFile* file = g_file_new_for_path(path.c_str());
            char* uri = g_file_get_uri(file);
            GError* error = nullptr;
            // The error is not asked for, since a missing bus merely leads to the fallback below.
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            bool shown = false;
            if (bus) {
                // The ^as format reads a C array of strings up to its closing null pointer.
                const char* uris[] = {uri, nullptr};
                // Waits for the answer, at most 3000 ms, because the fallback depends on it. A
                // null reply covers a missing service, an error and a timeout alike.
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
                if (reply) {
                    shown = true;
                    g_variant_unref(reply);
                }
                g_object_unref(bus);
            }
            util::Expected<Json> result = Json(nullptr);
            if (!shown) {
                GFile* parent = g_file_get_parent(file);
                // For /home/u/a.txt this is the URI of /home/u. The root has no parent, so it is
                // opened itself.
                char* folder = g_file_get_uri(parent ? parent : file);
                if (!g_app_info_launch_default_for_uri(folder, nullptr, &error)) result = from_gerror(error);
                g_free(folder);
                if (parent) g_object_unref(parent);
            }
            g_free(uri);
            g_object_unref(file);
            // Reports the launch error only if the fallback failed too; a ShowItems error is
            // dropped.
            done(std::move(result));
        });
    }

    void window_state(std::string label, Done done) override {
        on_main_thread([this, label = std::move(label), done = std::move(done)] {
            GtkWindow* w = hooks_.window(label);
            if (!w) return done(util::err(fmt::format(plugins::msg::kNoWindow, label)));
            // There is no GdkWindow until the widget is realized; the maximized, minimized and
            // fullscreen flags then read as false.
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gboolean dark = FALSE;
            // Reads the same setting that set_theme writes, so theme reflects this preference and
            // not the name of the GTK theme in use.
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            const char* title = gtk_window_get_title(w);
            // GTK gives sizes in logical pixels, so innerSize is multiplied by the scale: 800 by
            // 600 at scale 2 is reported as 1600 by 1200. The comparisons with FALSE turn
            // gboolean, an int, into a JSON boolean.
            done(Json{{"title", title ? title : ""},
                      {"focused", gtk_window_is_active(w) != FALSE},
                      {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE},
                      {"maximized", (st & GDK_WINDOW_STATE_MAXIMIZED) != 0},
                      {"minimized", (st & GDK_WINDOW_STATE_ICONIFIED) != 0},
                      {"fullscreen", (st & GDK_WINDOW_STATE_FULLSCREEN) != 0},
                      {"scaleFactor", scale},
                      {"theme", dark ? "dark" : "light"},
                      {"innerSize", {{"width", width * scale}, {"height", height * scale}}}});
        });
    }

    // The label is ignored because the GTK setting is not tied to one window.
    void set_theme(std::string, std::optional<std::string> theme, Done done) override {
        on_main_thread([theme = std::move(theme), done = std::move(done)] {
            // Any value but dark, and no value as well, clears the preference.
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         theme && *theme == "dark" ? TRUE : FALSE, nullptr);
            done(Json(nullptr));
        });
    }

    void set_background_color(std::string label, Json rgba, Done done) override {
        on_main_thread([this, label = std::move(label), rgba = std::move(rgba), done = std::move(done)] {
            GtkWindow* w = hooks_.window(label);
            if (!w) return done(util::err(fmt::format(plugins::msg::kNoWindow, label)));
            // Reads one entry of an array of red, green, blue and alpha. A missing or non-numeric
            // entry takes the fallback, so three numbers give an opaque colour, and a value that
            // is no array gives opaque black.
            auto channel = [&](size_t i, int fallback) {
                return rgba.is_array() && rgba.size() > i && rgba[i].is_number() ? rgba[i].get<int>() : fallback;
            };
            // CSS wants alpha from 0 to 1, so 128 becomes 0.502. The doubled braces are fmt's way
            // to write literal ones.
            std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", channel(0, 0),
                                          channel(1, 0), channel(2, 0), channel(3, 255) / 255.0);
            GtkCssProvider* provider = gtk_css_provider_new();
            gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
            // Added to this window's own style context, so other windows keep their background.
            gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            // The style context holds its own reference to the provider.
            g_object_unref(provider);
            done(Json(nullptr));
        });
    }

    void exit(int code, bool restart) override {
        on_main_thread([this, code, restart] { hooks_.exit(code, restart); });
    }

private:
    DesktopHooks hooks_;
};

}  // namespace

// Callers see just the plugins::Desktop interface; the class itself stays private to this file.
std::shared_ptr<plugins::Desktop> make_gtk_desktop(DesktopHooks hooks) {
    return std::make_shared<GtkDesktop>(std::move(hooks));
}

}  // namespace vantorel::window
