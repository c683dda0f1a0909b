/*
 * Drives a program over HTTP: launch picks a port, spawns the driver on it and hands back a Driver
 * once the port answers. start then opens a session and stores its id, which call puts in the path
 * of each later command, so start has to come before script and async_script. Requests block, and
 * each opens its own connection. Destroying the Driver ends the session, the program and the
 * driver process, in that order, finding the program through /proc.
 */
#pragma once
// A small WebDriver client for WebKitWebDriver: the driver runs as our
// child on a free loopback port and starts the program on the display.
#include "sys/process.hpp"
#include "util/json.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <optional>
#include <string>
#include <thread>

namespace vantorel::testing::webdriver {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using util::Json;
using namespace std::chrono_literals;

// Binding port 0 makes the kernel pick an unused port; the acceptor closes on return, which leaves
// the number free for the driver to bind.
inline unsigned short free_port() {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// One WebDriver request; nullopt when the driver cannot be reached.
inline std::optional<Json> request(unsigned short port, http::verb verb, const std::string& target, const Json& body = nullptr) {
    try {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        http::request<http::string_body> req(verb, target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        if (!body.is_null()) req.body() = body.dump();
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(socket, buf, res);
        // The HTTP status is not looked at, so a WebDriver error reply comes back as Json like a
        // success. Parsing without exceptions turns a malformed body into a discarded value, not
        // nullopt.
        return Json::parse(res.body(), nullptr, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Polls f with 100 ms between tries. The clock is read before each try, so a slow f can run past
// the limit, and a limit of zero returns false without calling it.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class Driver {
public:
    Driver(unsigned short port, sys::Child child) : port_(port), child_(std::move(child)) {}
    ~Driver() {
        if (!session_.empty()) (void)call(http::verb::delete_, "");
        // A window that asks before closing (shells still running) outlives
        // the session: our own instance is ended, then the driver.
        if (!binary_.empty()) {
            // The search follows parent links up to the driver, so it has to run while the driver
            // lives: once that is gone, its children get another parent and are no longer found
            // below it.
            const auto ours = instances_below(binary_, child_.pid());
            for (pid_t pid : ours) ::kill(pid, SIGTERM);
            if (!eventually([&] { return instances_below(binary_, child_.pid()).empty(); }, 20s))
                for (pid_t pid : instances_below(binary_, child_.pid())) ::kill(pid, SIGKILL);
        }
        child_.signal(SIGTERM);
        if (!child_.wait_for(5s)) {
            child_.signal(SIGKILL);
            (void)child_.wait();
        }
    }
    // An answer of any status counts; connections refused while the driver starts up are retried.
    bool ready() {
        return eventually([&] { return request(port_, http::verb::get, "/status").has_value(); }, 10s);
    }
    std::optional<Json> start(const std::string& binary) {
        // The exe links in /proc hold resolved paths, so symlinks are resolved here for the
        // comparison in instances_below. Set before the request, so the destructor looks for the
        // program even when no session came of it.
        binary_ = std::filesystem::weakly_canonical(binary).string();
        Json caps = {{"capabilities",
                      {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
        auto r = request(port_, http::verb::post, "/session", caps);
        if (r && (*r)["value"].contains("sessionId")) session_ = (*r)["value"]["sessionId"].get<std::string>();
        return r;
    }
    std::optional<Json> call(http::verb verb, const std::string& path, const Json& body = nullptr) {
        return request(port_, verb, "/session/" + session_ + path, body);
    }
    std::string script(const std::string& js) {
        auto r = call(http::verb::post, "/execute/sync", {{"script", js}, {"args", Json::array()}});
        // No reply and a result that is not a string both give an empty string, so js has to
        // return text.
        return r && (*r)["value"].is_string() ? (*r)["value"].get<std::string>() : "";
    }
    // A script that calls its last argument with the result.
    Json async_script(const std::string& js, std::chrono::milliseconds limit) {
        (void)call(http::verb::post, "/timeouts", {{"script", limit.count()}});
        auto r = call(http::verb::post, "/execute/async", {{"script", js}, {"args", Json::array()}});
        return r ? (*r)["value"] : Json();
    }

private:
    static pid_t parent_of(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name in parentheses may itself hold spaces or parentheses, so fields are
        // read after the last one: "12 (a) b) S 7" gives state S and parent 7. A process already
        // gone gives 0, which ends the walk in instances_below.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    }

    // Processes running `binary` started below `ancestor`; a child the
    // program forks shows its image until its exec and is left out.
    static std::vector<pid_t> instances_below(const std::string& binary, pid_t ancestor) {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code link_ec;
            if (std::filesystem::read_symlink(entry.path() / "exe", link_ec).string() != binary) continue;
            const pid_t pid = std::stoi(name);
            for (pid_t p = pid; p > 1; p = parent_of(p))
                if (p == ancestor) {
                    found.push_back(pid);
                    break;
                }
        }
        std::vector<pid_t> instances;
        // Drops a match whose parent also matched: with the program at pid 20 and its fork 21
        // still showing the same image, only 20 stays.
        for (pid_t pid : found)
            if (std::find(found.begin(), found.end(), parent_of(pid)) == found.end()) instances.push_back(pid);
        return instances;
    }

    unsigned short port_;
    sys::Child child_;
    std::string session_;
    std::string binary_;
};

// The driver started with `env` (the program inherits it); null when there
// is no display or no WebKitWebDriver.
inline std::unique_ptr<Driver> launch(const sys::EnvMap& env) {
    const char* path = std::getenv("PATH");
    if (!std::getenv("DISPLAY")) return nullptr;
    auto program = sys::find_program("WebKitWebDriver", path ? path : "");
    if (!program) return nullptr;
    const unsigned short port = free_port();
    sys::SpawnOptions opts;
    opts.program = *program;
    opts.args = {"--port=" + std::to_string(port)};
    opts.env = env;
    opts.out = sys::Stdio::Null;
    opts.err = sys::Stdio::Null;
    auto child = sys::spawn(opts);
    if (!child) return nullptr;
    auto driver = std::make_unique<Driver>(port, std::move(*child));
    // Returning here destroys the Driver, which stops the child that did not answer in time.
    if (!driver->ready()) return nullptr;
    return driver;
}

}  // namespace vantorel::testing::webdriver
