#pragma once
// One HTTP POST through libcurl, bounded as a whole: the time limit covers
// connecting, sending and the whole reply body, and a reply above the cap
// is cut off and counts as failed. No redirect is followed.
#include "util/expected.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::workstreams::http {

struct Response {
    long status = 0;
    std::string body;
};

struct Post {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds limit{3000};
    size_t reply_cap = 64 * 1024;
};

// The failure is curl's description of what went wrong.
util::Expected<Response> post(const Post& request);

// A GET over HTTPS only (redirects too), bounded the same way.
struct Get {
    std::string url;
    std::chrono::milliseconds limit{30000};
    size_t reply_cap = 64 * 1024;
};
util::Expected<Response> get(const Get& request);

}  // namespace vantorel::workstreams::http
