/*
 * Each handler takes its named arguments out of the request, with the shared process table where
 * it needs one, passes them to one function in server or detect, and turns the outcome into an
 * answer. Operations that can fail but yield no value go through null_or_error, while detection
 * and the error query return data. Detection is a plain call; the others are coroutines that own
 * their request. No state is kept here, so whatever must outlive a call belongs in the table or
 * the app.
 */
#include "processes/commands.hpp"

#include "processes/detect.hpp"
#include "processes/server.hpp"

namespace vantorel::processes::commands {

using ipc::Answer;
using ipc::Request;
using server::DevServerProcesses;

namespace {

Answer null_or_error(util::Expected<void> r) {
    // The error is moved out because r is not used again; success has no value to report, so it
    // becomes JSON null.
    if (!r) return std::move(r).take_error();
    return util::Json(nullptr);
}

}  // namespace

Answer detect_dev_server(Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    auto config = detect::detect_dev_server(std::move(path));
    // Finding no dev server is a normal result, answered with null and not with an error.
    return config ? config->to_json() : util::Json(nullptr);
}

// The request is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the coroutine is suspended.
boost::asio::awaitable<Answer> start_dev_server(Request req) {
    VANTOREL_CO_TRY(table, req.state<DevServerProcesses>("state"));
    VANTOREL_CO_TRY(project_id, req.arg<std::string>("projectId"));
    VANTOREL_CO_TRY(command, req.text_arg<std::string>("command"));
    VANTOREL_CO_TRY(cwd, req.text_arg<std::string>("cwd"));
    co_return null_or_error(server::start_dev_server(req.app(), table, project_id, command, cwd));
}

boost::asio::awaitable<Answer> stop_dev_server(Request req) {
    VANTOREL_CO_TRY(table, req.state<DevServerProcesses>("state"));
    VANTOREL_CO_TRY(project_id, req.arg<std::string>("projectId"));
    co_return null_or_error(server::stop_dev_server(req.app(), table, project_id));
}

boost::asio::awaitable<Answer> get_dev_server_errors(Request req) {
    VANTOREL_CO_TRY(table, req.state<DevServerProcesses>("state"));
    VANTOREL_CO_TRY(project_id, req.opt_arg<std::string>("projectId"));
    VANTOREL_CO_TRY(severity, req.opt_arg<std::string>("severity"));
    VANTOREL_CO_TRY(since_minutes, req.opt_arg<uint64_t>("sinceMinutes"));
    // Filters left out stay empty optionals, distinct from a given value such as 0 minutes. The
    // severity is passed on as raw text, unchecked here.
    co_return server::get_dev_server_errors(*table, project_id, severity, since_minutes);
}

boost::asio::awaitable<Answer> set_error_monitoring(Request req) {
    VANTOREL_CO_TRY(table, req.state<DevServerProcesses>("state"));
    VANTOREL_CO_TRY(enabled, req.arg<bool>("enabled"));
    server::set_error_monitoring(*table, enabled);
    co_return util::Json(nullptr);
}

boost::asio::awaitable<Answer> open_preview_window(Request req) {
    VANTOREL_CO_TRY(label, req.arg<std::string>("label"));
    VANTOREL_CO_TRY(url, req.arg<std::string>("url"));
    VANTOREL_CO_TRY(title, req.arg<std::string>("title"));
    co_return null_or_error(server::open_preview_window(*req.app(), label, url, title));
}

boost::asio::awaitable<Answer> close_preview_window(Request req) {
    VANTOREL_CO_TRY(label, req.arg<std::string>("label"));
    // The label is the only link to the window opened earlier, so it has to be the one given to
    // open_preview_window.
    co_return null_or_error(server::close_preview_window(*req.app(), label));
}

}  // namespace vantorel::processes::commands
