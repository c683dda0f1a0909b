/*
 * Sends one blocking HTTP request per call through libcurl and collects the reply in memory, up to
 * a size cap. post and get each set up their own easy handle and hand it to perform, which runs
 * the transfer while on_data fills the body. Handles and header lists are freed on every return
 * path by their owners.
 */
#include "workstreams/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vantorel::workstreams::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Concurrent first requests wait here until the one global setup has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows the reply body. The flag lets perform tell a capped reply from other write errors.
struct Sink {
    std::string* out;
    size_t cap;
    bool over = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // With a cap of 10 and 8 bytes held, a chunk of 2 fits, while a chunk of 3 is dropped whole.
    if (sink->out->size() + n > sink->cap) {
        sink->over = true;
        return 0;  // makes curl stop with a write error
    }
    sink->out->append(data, n);
    return n;
}

util::Expected<Response> perform(CURL* c, Sink& sink, Response& response) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, which would report the cap only as a write error. An HTTP status such as
    // 404 is not an error here: it returns as a Response.
    if (sink.over) return util::err("reply too large");
    if (rc != CURLE_OK) return util::err(curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return std::move(response);
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

util::Expected<Response> post(const Post& request) {
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return util::err("curl_easy_init failed");
    CURL* c = easy.get();
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // A header split in two would be a request of its own making.
        if (has_line_break(name) || has_line_break(value)) return util::err("header value cannot be sent");
        std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return util::err("curl_slist_append failed");
        (void)headers.release();
        // Append returns the same head once the list exists, so without the release, reset would
        // free the list it is about to own.
        headers.reset(grown);
    }
    // No "Expect: 100-continue" pause before a longer body.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (!grown) return util::err("curl_slist_append failed");
    (void)headers.release();
    headers.reset(grown);
    Response response;
    Sink sink{&response.body, request.reply_cap};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx reply goes back to the caller as it is.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl's timeouts from using signals, which are unsafe in a threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps only the pointer, so the body must outlive perform. The explicit size lets zero
    // bytes through.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    return perform(c, sink, response);
}

util::Expected<Response> get(const Get& request) {
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return util::err("curl_easy_init failed");
    CURL* c = easy.get();
    Response response;
    Sink sink{&response.body, request.reply_cap};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect to plain http fails the transfer.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Release downloads sit behind a redirect to the file host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    return perform(c, sink, response);
}

}  // namespace vantorel::workstreams::http
