#include "files/commands.hpp"

#include "files/editor_settings.hpp"
#include "files/search.hpp"
#include "files/text_file.hpp"
#include "util/blocking.hpp"

#include <functional>

namespace vantorel::files::commands {

boost::asio::awaitable<ipc::Answer> read_text_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("path"));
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
    co_return util::Json(nullptr);
}

ipc::Answer search_in_files(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    VANTOREL_TRY(query, req.arg<std::string>("query"));
    VANTOREL_TRY(max_results, req.opt_arg<uint64_t>("maxResults"));
    VANTOREL_TRY(matches, files::search_in_files(path, query, max_results));
    return to_json(matches);
}

ipc::Answer list_project_files(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    VANTOREL_TRY(paths, files::list_project_files(path));
    return util::Json(std::move(paths));
}

ipc::Answer detect_editor_settings(ipc::Request&) { return to_json(files::detect_editor_settings()); }

}  // namespace vantorel::files::commands
