// The terminal panel in the real window: WebKitWebDriver starts the program
// on the display, the test types `echo hello` into the panel and reads
// `hello` back from the terminal's rows. Skipped without a display or driver.
#include "fixtures/temp_dir.hpp"
#include "sys/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <csignal>
#include <sstream>

namespace vantorel {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using util::Json;
using namespace std::chrono_literals;

unsigned short free_port() {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// One WebDriver request; nullopt when the driver cannot be reached.
std::optional<Json> request(unsigned short port, http::verb verb, const std::string& target, const Json& body = nullptr) {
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
        return Json::parse(res.body(), nullptr, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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
        child_.signal(SIGTERM);
        if (!child_.wait_for(5s)) {
            child_.signal(SIGKILL);
            (void)child_.wait();
        }
    }
    bool ready() {
        return eventually([&] { return request(port_, http::verb::get, "/status").has_value(); }, 10s);
    }
    std::optional<Json> start(const std::string& binary) {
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
        return r && (*r)["value"].is_string() ? (*r)["value"].get<std::string>() : "";
    }

private:
    unsigned short port_;
    sys::Child child_;
    std::string session_;
};

TEST(TerminalPanelEndToEnd, TypedCommandRunsInTheShellAndItsOutputIsShown) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto driver_path = sys::find_program("WebKitWebDriver", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!driver_path) GTEST_SKIP() << "no WebKitWebDriver";
    if (::access(VANTOREL_BINARY, X_OK) != 0) GTEST_SKIP() << "no program built";

    testing::TempDir home;
    auto env = sys::current_env();
    env["HOME"] = home.str();  // the program's own files go there, and the shell starts there
    env["SHELL"] = "/bin/sh";
    const unsigned short port = free_port();
    sys::SpawnOptions opts;
    opts.program = *driver_path;
    opts.args = {"--port=" + std::to_string(port)};
    opts.env = env;
    opts.out = sys::Stdio::Null;
    opts.err = sys::Stdio::Null;
    auto child = sys::spawn(opts);
    ASSERT_TRUE(child) << child.error();
    Driver driver(port, std::move(*child));
    ASSERT_TRUE(driver.ready());
    auto started = driver.start(VANTOREL_BINARY);
    ASSERT_TRUE(started && (*started)["value"].contains("sessionId")) << (started ? started->dump() : "no answer");

    const std::string rows = "return (document.querySelector('.xterm-rows') || {innerText: ''}).innerText;";
    // The prompt shows that the shell runs and its output reaches the panel.
    ASSERT_TRUE(eventually([&] { return !util::trim_unicode(driver.script(rows)).empty(); }, 30s));
    auto found = driver.call(http::verb::post, "/element", {{"using", "css selector"}, {"value", ".xterm-helper-textarea"}});
    ASSERT_TRUE(found && (*found)["value"].is_object()) << (found ? found->dump() : "no answer");
    const std::string element = (*found)["value"].begin().value().get<std::string>();
    ASSERT_TRUE(driver.call(http::verb::post, "/element/" + element + "/value", {{"text", "echo hello\n"}}));

    const bool shown = eventually(
        [&] {
            std::istringstream lines(driver.script(rows));
            for (std::string line; std::getline(lines, line);)
                if (util::trim_unicode(line) == "hello") return true;
            return false;
        },
        15s);
    EXPECT_TRUE(shown) << driver.script(rows);
}

}  // namespace
}  // namespace vantorel
