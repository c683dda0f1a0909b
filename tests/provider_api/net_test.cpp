/*
 * Exercises the HTTP client and its helpers for header checks and status texts. The client tests
 * script a reply on a local server, send one request and compare the result with what the server
 * recorded. They separate a send that fails outright from one that returns a status together with
 * a body_error.
 */
#include "fixtures/http_server.hpp"
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::HttpScript;
using testing::HttpServer;

// The true option lets the client use plain http, which the local test server speaks. A client
// built without it refuses such a URL, as a test below shows.
net::Client loopback() { return net::Client(net::ClientOptions{true}); }

// Tabs and empty values pass, while line breaks, NUL, DEL and other control bytes are refused. A
// line break in a value could otherwise begin a new header.
TEST(HeaderCheck, RefusesBreaksAndControlsWithoutEchoingTheValue) {
    struct Case {
        std::string value;
        bool ok;
    };
    const Case cases[] = {{"Bearer sk-1", true}, {"a\tb", true},          {"", true},
                          {"sk-1\r\nx: y", false}, {"sk-1\nx", false},     {"sk-1\rx", false},
                          {"sk\x01", false},       {std::string("s\0k", 3), false}, {"sk\x7f", false}};
    for (const auto& c : cases) {
        auto r = net::check_header("authorization", c.value);
        EXPECT_EQ(bool(r), c.ok) << c.value;
        if (!r) {
            // Header values can be credentials, so the error text must not repeat them.
            EXPECT_EQ(r.error().find("sk"), std::string::npos) << r.error();
        }
    }
    // Names have their own rule: a space in the name or an empty name is refused even when the
    // value is fine.
    EXPECT_FALSE(net::check_header("x bad", "v"));
    EXPECT_FALSE(net::check_header("", "v"));
}

// A code without a known phrase still yields text, with a placeholder after the number, so callers
// can put the result into a message without a special case.
TEST(StatusText, StandardPhrasesAndUnknownCodes) {
    const std::pair<long, std::string> cases[] = {{200, "200 OK"},
                                                  {401, "401 Unauthorized"},
                                                  {404, "404 Not Found"},
                                                  {429, "429 Too Many Requests"},
                                                  {500, "500 Internal Server Error"},
                                                  {418, "418 I'm a teapot"},
                                                  {599, "599 <unknown status code>"},
                                                  {299, "299 <unknown status code>"}};
    for (const auto& [code, text] : cases) EXPECT_EQ(net::status_text(code), text);
}

TEST(Client, RecordsMethodPathHeadersAndBody) {
    HttpServer server;
    server.script({201, "done"});
    net::Request req;
    req.method = net::Method::Post;
    req.url = server.base_url() + "/v1/x?q=1";
    req.headers = {{"x-api-key", ""}, {"content-type", "text/plain"}};
    req.body = "payload";
    auto r = loopback().send(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "done");
    ASSERT_EQ(server.requests().size(), 1u);
    auto got = server.requests()[0];
    EXPECT_EQ(got.method, "POST");
    // The query string is part of the target and must arrive unchanged.
    EXPECT_EQ(got.target, "/v1/x?q=1");
    // An empty value is still sent, not dropped.
    ASSERT_TRUE(got.headers.count("x-api-key"));
    EXPECT_EQ(got.headers["x-api-key"], "");
    EXPECT_EQ(got.body, "payload");
}

// The empty request list shows that the refusal comes before anything is sent.
TEST(Client, PlainHttpOnlyThroughTheTestConstruction) {
    HttpServer server;
    net::Request req;
    req.url = server.base_url() + "/";
    auto r = net::Client().send(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(server.requests().empty());
}

// The Location points back at the same server, so a followed redirect would show up as a second
// request. The caller gets the 302 itself.
TEST(Client, DoesNotFollowRedirects) {
    HttpServer server;
    HttpScript s{302, ""};
    s.headers = {{"Location", server.base_url() + "/elsewhere"}};
    server.script(s);
    net::Request req;
    req.url = server.base_url() + "/start";
    auto r = loopback().send(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The send counts as a success because a status arrived; the missing body is reported in
// body_error. Callers must look at that field before they use the body.
TEST(Client, StallAfterTheStatusLineIsABodyFailureWithinTheLimit) {
    HttpServer server;
    HttpScript s{200, "{\"data\":[]}"};
    s.stall_after_status = true;
    server.script(s);
    net::Request req;
    req.url = server.base_url() + "/v1/models";
    req.limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = loopback().send(req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_LT(took, 30s) << "the body never comes";
}

TEST(Client, NoAnswerAtAllIsARequestFailure) {
    HttpServer server;
    HttpScript s;
    s.stall = true;
    server.script(s);
    net::Request req;
    // The key in the query and the host are there to be searched for: neither may appear in the
    // error text.
    req.url = server.base_url() + "/v1/models?key=sk-secret";
    req.limit = 200ms;
    auto r = loopback().send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

// The body is 200 KiB against a cap of 64 KiB. As with a stalled body, the reply itself is
// returned and the problem stands in body_error.
TEST(Client, ABodyAboveTheCapIsNotRead) {
    HttpServer server;
    server.script({200, std::string(200 * 1024, 'x')});
    net::Request req;
    req.url = server.base_url() + "/big";
    req.reply_cap = 64 * 1024;
    auto r = loopback().send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body_error, "reply too large");
}

}  // namespace
}  // namespace vantorel
