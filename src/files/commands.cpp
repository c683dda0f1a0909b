/*
 * Answers project-file requests by taking the arguments out of the request, calling the typed
 * functions in files:: and turning their results into JSON. Argument and core errors go back as
 * the answer. Reading, writing and the folder checks of the watch run through util::run_blocking
 * and are awaited; searching, listing and detecting do their work within the call itself. The
 * watch request checks its whole list first, then looks at the folders, then hands the list over.
 */
#include "files/commands.hpp"

#include "files/editor_settings.hpp"
#include "files/search.hpp"
#include "files/messages.hpp"
#include "files/text_file.hpp"
#include "files/watch.hpp"
#include "util/blocking.hpp"
#include "util/io.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace vantorel::files::commands {

boost::asio::awaitable<ipc::Answer> read_text_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("path"));
    // The job takes the path by move and owns it, so it needs nothing from this frame while it
    // runs.
    auto reading = util::run_blocking(std::function<util::Expected<std::string>()>(
        [path = std::move(path)] { return files::read_text_file(path); }));
    auto text = co_await std::move(reading);
    if (!text) co_return std::move(text).take_error();
    co_return util::Json(std::move(*text));
}

boost::asio::awaitable<ipc::Answer> write_text_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("path"));
    VANTOREL_CO_TRY(content, req.arg<std::string>("content"));
    auto writing = util::run_blocking(std::function<util::Expected<void>()>(
        [path = std::move(path), content = std::move(content)] { return files::write_text_file(path, content); }));
    auto written = co_await std::move(writing);
    if (!written) co_return std::move(written).take_error();
    // Success has no value to give, so the answer is JSON null.
    co_return util::Json(nullptr);
}

ipc::Answer search_in_files(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    VANTOREL_TRY(query, req.arg<std::string>("query"));
    // Left unset when the caller gives no limit; the search then uses its own default.
    VANTOREL_TRY(max_results, req.opt_arg<uint64_t>("maxResults"));
    VANTOREL_TRY(matches, files::search_in_files(path, query, max_results));
    return to_json(matches);
}

ipc::Answer list_project_files(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    VANTOREL_TRY(paths, files::list_project_files(path));
    // Moved in one by one: made from the vector at once, each path is copied.
    util::Json out = util::Json::array();
    // The reference reaches the vector inside the JSON value, which allows one reserve and then a
    // move for each path.
    auto& items = out.get_ref<util::Json::array_t&>();
    items.reserve(paths.size());
    for (auto& p : paths) items.emplace_back(std::move(p));
    return out;
}

ipc::Answer detect_editor_settings(ipc::Request&) { return to_json(files::detect_editor_settings()); }

namespace {

// Gives the words for the second placeholder of kFollowNotAFolder, as in "it is a FIFO, not a
// folder".
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISREG(mode)) return "a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a folder";
}

// Why the watch cannot follow `path` as a worktree, if it cannot.
std::optional<std::string> cannot_follow(const std::string& path) {
    struct stat st {};
    // stat goes through links, so a link to a folder counts as a folder.
    if (::stat(path.c_str(), &st) != 0) return fmt::format(msg::kFollowMissing, path, util::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fmt::format(msg::kFollowNotAFolder, path, kind_of(st.st_mode));
    struct stat git {};
    // lstat asks just whether an entry named .git is there: a file, a folder or a link will do.
    if (::lstat((path + "/.git").c_str(), &git) != 0) return fmt::format(msg::kFollowNoGit, path);
    return std::nullopt;
}

}  // namespace

// Takes the request by value: the coroutine's frame must own it, as req.app() is used after the
// await.
boost::asio::awaitable<ipc::Answer> watch_worktrees(ipc::Request req) {
    constexpr std::size_t kMostFollowed = 64;
    VANTOREL_CO_TRY(paths, req.text_arg<std::vector<std::string>>("paths"));
    if (paths.size() > kMostFollowed) co_return util::err(fmt::format(msg::kFollowTooMany, paths.size(), kMostFollowed));
    // One relative or empty path refuses the whole request before anything is followed.
    for (const auto& p : paths)
        if (p.empty() || p[0] != '/') co_return util::err(fmt::format(msg::kFollowNotAbsolute, p));
    // Each path the watch cannot follow (in full) is told; null when all are.
    auto looking = util::run_blocking(std::function<util::Expected<util::Json>()>([paths] {
        // The job works on its own copy of the list, since the original is moved into
        // watch::follow below.
        util::Json missed = util::Json::array();
        for (const auto& p : paths)
            if (auto why = cannot_follow(p)) missed.push_back({{"path", p}, {"reason", *why}});
        return util::Expected<util::Json>(std::move(missed));
    }));
    auto missed = co_await std::move(looking);
    // The full list is handed over, with the paths that were reported: one without .git still has
    // its files followed.
    watch::follow(req.app(), std::move(paths));
    if (!missed || missed->empty()) co_return util::Json(nullptr);
    co_return util::Json{{"notFollowed", std::move(*missed)}};
}

}  // namespace vantorel::files::commands
