#pragma once
// The one HTTPS client of the system: every provider call goes through it.
// TLS peers are always verified, no redirect is followed, header values are
// checked before anything is sent, and each request is bounded by an
// optional whole-request time limit and a cap on the reply body. Failure
// texts are curl's generic descriptions: they never quote a URL or a header
// value, so a key in either cannot leak through an error.
#include "util/expected.hpp"


#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::string body;  // sent for Post only
    // From connecting until the last byte of the body; none: no limit.
    std::optional<std::chrono::milliseconds> limit;
    size_t reply_cap = 8 * 1024 * 1024;  // a longer reply body counts as unread
    // Provider calls follow none; release downloads sit behind a redirect to
    // the file host, and their content is verified by signature anyway.
    long max_redirects = 0;
};

// A reply whose status line arrived. `body_error` tells why the body could
// not be read in full (the limit passing while it arrived, the cap); `body`
// then holds what came.
struct Response {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;
    bool success() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
    // Plain http:// besides https://: only tests set it, for loopback servers.
    bool allow_plain_http = false;
};

class Client {
public:
    Client() = default;
    explicit Client(ClientOptions options) : options_(options) {}
    // The error: the request could not be built or sent, or no status line
    // arrived (in time).
    util::Expected<Response> send(const Request& request) const;

private:
    ClientOptions options_;
};

// The header value as sent, or the refusal when it holds CR, LF or another
// control character. The refusal names the header, never the value.
util::Expected<void> check_header(std::string_view name, std::string_view value);

// "401 Unauthorized"; a code without a standard phrase reads
// "599 <unknown status code>".
std::string status_text(long status);
std::optional<std::string_view> reason_phrase(long status);

}  // namespace vantorel::net
