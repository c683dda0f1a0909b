/*
 * Performs one blocking HTTP request through a libcurl easy handle that is made and freed within
 * the call. Headers are checked and collected first, so a bad one fails before any connection is
 * opened. curl then pushes the reply piece by piece into the response body through on_data, which
 * enforces the size cap. A failure with no status code becomes an error, while a later one returns
 * the partial body together with its reason.
 */
#include "net/http.hpp"

#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vantorel::net {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The once_flag lets several threads make their first send at the same time: one runs the
// initialisation and the others wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* out;
    size_t cap;
    bool over = false;
};

// A piece that would pass the cap is dropped whole, not trimmed: with a cap of 10 and 8 bytes
// held, a piece of 3 leaves the body at 8 and sets over. A body of exactly the cap is accepted.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->out->size() + n > sink->cap) {
        sink->over = true;
        return 0;  // makes curl stop with a write error
    }
    sink->out->append(data, n);
    return n;
}

bool is_token_char(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
           c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '\\' &&
           c != '<' && c != '>' && c != '@';
}

// curl_slist_append returns the head of the list, which for a non-empty list is the pointer
// already owned. Releasing before reset keeps that head from being freed while in use; on failure
// the old list stays owned and intact.
bool append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

}  // namespace

util::Expected<void> check_header(std::string_view name, std::string_view value) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) return util::err("header name cannot be sent");
    // Bytes from 0x80 up pass, so UTF-8 values are accepted, as is an empty value. The unsigned
    // type matters: as negative chars those bytes would fall below 0x20.
    for (unsigned char c : value) {
        // A CR or LF would split the request; other control bytes are not text.
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return util::err("header " + std::string(name) + " holds a character that cannot be sent");
    }
    return {};
}

util::Expected<Response> Client::send(const Request& request) const {
    global_init();
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        if (auto ok = check_header(name, value); !ok) return std::move(ok).take_error();
        // curl drops a header written "name:"; "name;" sends it with an empty value.
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
            return util::err("curl_slist_append failed");
    }
    // No "Expect: 100-continue" pause before a longer body.
    if (!append(headers, "Expect:")) return util::err("curl_slist_append failed");
    Easy easy(curl_easy_init());
    if (!easy) return util::err("curl_easy_init failed");
    CURL* c = easy.get();
    Response response;
    Sink sink{&response.body, request.reply_cap};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_plain_http ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    if (request.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
        // A redirect may lead to https only, even when allow_plain_http let the first address be
        // http.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.limit ? static_cast<long>(request.limit->count()) : 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::Post) {
        // curl keeps this pointer without copying, so the body must outlive the perform call. The
        // explicit size below lets it hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // When the cap stopped the transfer, rc is only a generic write error, so the flag in sink
    // supplies the more exact reason.
    if (rc == CURLE_OK && !sink.over) return response;
    // Before the status line a failure is the request's; after it, the body's.
    std::string why = sink.over ? "reply too large" : curl_easy_strerror(rc);
    if (response.status == 0) return util::err(std::move(why));
    response.body_error = std::move(why);
    return response;
}

}  // namespace vantorel::net
