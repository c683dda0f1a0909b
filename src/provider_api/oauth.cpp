/*
 * Signs a user in to the OpenAI auth service through the browser, and renews the tokens later. The
 * sign-in binds a loopback listener, opens an authorization URL carrying a PKCE challenge and a
 * random state, then runs one io_context until an accepted callback or the deadline stops it. The
 * code that arrives is redeemed with the verifier by a blocking form POST. Sign-in and refresh
 * both hand the reply to decide, which tries to trade the ID token for an API-key token. Listener
 * carries the state and the outcome between the coroutines and the waiting function.
 */
#include "provider_api/reply.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/process.hpp"
#include "util/base64.hpp"
#include "util/sodium.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <chrono>

namespace vantorel::provider_api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using util::strict_json::ObjectReader;

namespace {

constexpr const char* kScope = "openid profile email offline_access";
// offline_access is the scope that asks for a refresh token, so the sign-in names it and the
// refresh, which already holds one, does not.
constexpr const char* kRefreshScope = "openid profile email";
// Used both to build the redirect address and to match incoming requests, so the two cannot drift
// apart.
constexpr const char* kCallbackPath = "/auth/callback";

// Serves as PKCE verifier and as state: 32 random bytes, written in base64url so that the text can
// stand in a URL or a form without escaping. The library must be initialised before its generator
// is used, hence ensure_sodium first.
std::string random_token() {
    util::ensure_sodium();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct TokenReply {
    std::optional<std::string> id_token, access_token, refresh_token;
    std::optional<int64_t> expires_in;
};

// With full false, id_token and refresh_token are not looked at, so their shape cannot spoil the
// reply of a key exchange. usable() is asked after the last read, so that it covers every field
// read before it. An absent field is left to the callers, which see an empty optional.
std::optional<TokenReply> read_token_reply(std::string_view body, bool full) {
    auto doc = util::strict_json::parse(body);
    if (!doc) return std::nullopt;
    ObjectReader r(*doc);
    TokenReply t;
    if (full) {
        t.id_token = r.string("id_token");
        t.refresh_token = r.string("refresh_token");
    }
    t.access_token = r.string("access_token");
    t.expires_in = r.integer("expires_in");
    if (!r.usable()) return std::nullopt;
    return t;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Carries the code redemption, the refresh and the key exchange alike. token_limit is set on each
// request, so a flow that also exchanges can use it twice: 30 s and another 30 s with the default
// settings.
util::Expected<net::Response> post_form(const Settings& s, const Fields& fields) {
    net::Request req;
    req.method = net::Method::Post;
    req.url = s.auth_service + "/oauth/token";
    req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    req.body = form_body(fields);
    req.limit = s.token_limit;
    return client(s).send(req);
}

struct Decided {
    std::optional<std::string> access_token;
    std::optional<int64_t> expires_at;
};

// Turns a lifetime into a point in Unix seconds: 3600 read at 1700000000 gives 1700003600. Without
// a lifetime there is no expiry, rather than one of "now".
std::optional<int64_t> expiry(const std::optional<int64_t>& expires_in) {
    if (!expires_in) return std::nullopt;
    return now_seconds() + *expires_in;
}

// The exchanged API-key token when the exchange works, else the reply's own.
Decided decide(const Settings& s, const TokenReply& reply) {
    if (reply.id_token) {
        auto ex = post_form(s, {{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                                {"client_id", s.client_id},
                                {"requested_token", "openai-api-key"},
                                {"subject_token", *reply.id_token},
                                {"subject_token_type", "urn:ietf:params:oauth:token-type:id_token"}});
        // A failed exchange is not reported: a transport error, a refusal, a broken body or an
        // unreadable reply all fall through to the reply's own token. The token and its expiry are
        // taken from the same reply, since the two replies may have different lifetimes.
        if (ex && ex->success() && !ex->body_error) {
            if (auto read = read_token_reply(ex->body, false)) return {read->access_token, expiry(read->expires_in)};
        }
    }
    return {reply.access_token, expiry(reply.expires_in)};
}

// The token endpoint's reply read, or the failure message.
util::Expected<TokenReply> redeem(const Settings& s, const Fields& fields, const char* not_sent, const char* refused,
                                  const char* unreadable) {
    // The three messages are format strings chosen at run time, so fmt cannot check them while
    // compiling. not_sent and unreadable are given one argument, refused two (status, then body);
    // a placeholder beyond those makes fmt throw.
    auto reply = post_form(s, fields);
    if (!reply) return util::err(fmt::format(fmt::runtime(not_sent), reply.error()));
    if (!reply->success()) {
        // The refusal is reported even if its body did not arrive whole; the body is then left
        // empty. Otherwise it may hold any bytes, and lossy_utf8 makes it fit for a text message.
        std::string body = reply->body_error ? std::string() : util::lossy_utf8(reply->body);
        return util::err(fmt::format(fmt::runtime(refused), net::status_text(reply->status), body));
    }
    if (reply->body_error) return util::err(fmt::format(fmt::runtime(unreadable), *reply->body_error));
    // This reply is read in full, because the callers need id_token for the exchange and
    // refresh_token for their result.
    auto read = read_token_reply(reply->body, true);
    if (!read) return util::err(fmt::format(fmt::runtime(unreadable), msg::kWrongShape));
    return *read;
}

util::Json opt(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }
util::Json opt(const std::optional<int64_t>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

// ---- the loopback callback ------------------------------------------------

struct Outcome {
    bool ok = false;
    std::string value;  // the code, or the failure message
};

// Lives on the listener's one thread: no lock is needed around it.
struct Listener {
    // Declared before the acceptor, which is built on it, and therefore destroyed after it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string state;
    // True until a callback with the right state has been taken; route clears it once and nothing
    // sets it again.
    bool pending = true;
    std::optional<Outcome> outcome;
};

http::response<http::string_body> page(http::status status, std::string body, unsigned version) {
    http::response<http::string_body> res(status, version);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(false);
    // Must follow the body: it derives Content-Length from what the body holds at that moment.
    res.prepare_payload();
    return res;
}

// Answers one request and, for the first callback with the right state, records the outcome that
// ends the wait. The checks before that leave the listener untouched, so a stray request such as
// /favicon.ico gets its 404 and the wait goes on.
http::response<http::string_body> route(const http::request<http::empty_body>& req, Listener& l) {
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    // Without a "?" q is npos and substr takes the whole target, so a bare path still matches.
    const std::string_view path = target.substr(0, q);
    const unsigned v = req.version();
    if (path != kCallbackPath) return page(http::status::not_found, "", v);
    if (req.method() != http::verb::get) return page(http::status::method_not_allowed, "", v);
    auto params = parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    if (!params) return page(http::status::bad_request, "", v);
    std::optional<std::string> code, state, error;
    for (auto& [k, val] : *params) {
        if (k == "code") code = val;
        if (k == "state") state = val;
        if (k == "error") error = val;
    }
    // Connections accepted before the acceptor closed can still get here. They are told that the
    // sign-in was already handled and cannot replace the recorded outcome.
    if (!l.pending) return page(http::status::ok, msg::kPageAlreadyProcessed, v);
    // Only our own sign-in's answer may end it; anything else is turned away.
    if (!state || !same_secret(*state, l.state)) return page(http::status::ok, msg::kPageStateMismatch, v);
    l.pending = false;
    boost::system::error_code ignored;
    l.acceptor.close(ignored);  // no further callback is served
    // An error wins over a code if both are given. It is looked at after the state check, so an
    // error without our state does not end the sign-in.
    if (error) {
        l.outcome = Outcome{false, *error};
        return page(http::status::ok, msg::kPageFailed, v);
    }
    if (!code) {
        l.outcome = Outcome{false, msg::kNoCode};
        return page(http::status::ok, msg::kPageNoCode, v);
    }
    l.outcome = Outcome{true, *code};
    return page(http::status::ok, msg::kPageSuccess, v);
}

asio::awaitable<void> serve_one(tcp::socket sock, Listener& l) {
    boost::beast::flat_buffer buffer(16 * 1024);
    // The empty body type makes a request that carries a body fail to parse, which ends the
    // connection without an answer. The header limit matches the buffer's 16 KiB.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto reading = http::async_read(sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    (void)n;
    if (ec) co_return;
    // Kept in a local because async_write works on the response by reference; the coroutine frame
    // holds it until the write is done.
    auto res = route(parser.get(), l);
    auto writing = http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await std::move(writing);
    (void)wec;
    (void)wn;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // The page reached the browser; the sign-in goes on without the listener.
    if (l.outcome) l.io.stop();
}

asio::awaitable<void> accept_loop(Listener& l) {
    for (;;) {
        auto accepting = l.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [ec, sock] = co_await std::move(accepting);
        if (ec) co_return;
        // Each connection gets its own coroutine, so one that is open but silent does not hold up
        // the next accept. The socket moves into that coroutine, while the Listener is only
        // referred to and must outlive the running loop.
        asio::co_spawn(l.io, serve_one(std::move(sock), l), asio::detached);
    }
}

util::Expected<void> xdg_open(const std::string& url, const Settings& s) {
    sys::SpawnOptions opts;
    opts.program = "xdg-open";
    opts.args = {url};
    opts.search_path = s.search_path ? *s.search_path : shell_env::SHELL_PATH();
    // The browser it starts is the user's: it outlives us, and nothing of
    // ours ends it.
    return sys::hand_off(opts);
}

OAuthResult oauth_failure(std::string message) {
    OAuthResult r;
    r.error = std::move(message);
    return r;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    util::ensure_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the verifier's text as it is sent, not the 32 bytes it encodes, because the
    // service hashes the text it receives.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Pkce generate_pkce() {
    Pkce p;
    p.verifier = random_token();
    p.challenge = pkce_challenge(p.verifier);
    return p;
}

std::string generate_state() { return random_token(); }

std::optional<std::string> extract_email_from_jwt(std::string_view jwt) {
    const size_t a = jwt.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = jwt.find('.', a + 1);
    // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the payload is the 1
    // character from position 2, "b"; a fourth part makes the text no JWT of this form.
    if (b == std::string_view::npos || jwt.find('.', b + 1) != std::string_view::npos) return std::nullopt;
    auto payload = util::base64url_decode(jwt.substr(a + 1, b - a - 1));
    if (!payload) return std::nullopt;
    auto doc = util::strict_json::parse(*payload);
    if (!doc) return std::nullopt;
    ObjectReader r(*doc);
    return r.string("email");
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Going through unsigned char keeps bytes of 0x80 and above positive, as isalnum and the table
    // index need. Byte 0xE9 gives the digits 14 and 9, so "%E9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto encode = [](std::string_view v) {
        std::string e = percent_encode(v);
        std::string out;
        for (size_t i = 0; i < e.size(); ++i) {
            // Each "%" in the encoded text starts an escape, so "%20" here can only be a space. A
            // literal "%20" in the input has become "%2520" and stays so, and a literal "+" is
            // already "%2B".
            if (e.compare(i, 3, "%20") == 0) {
                out += '+';
                i += 2;
            } else {
                out += e[i];
            }
        }
        return out;
    };
    std::string body;
    for (const auto& [k, v] : fields) {
        // Even a pair of empty texts adds "=", so an empty body means that no pair has been
        // written yet.
        if (!body.empty()) body += '&';
        body += encode(k) + "=" + encode(v);
    }
    return body;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
    auto decode = [](std::string_view in) -> std::optional<std::string> {
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '+') {
                out += ' ';
            } else if (in[i] == '%') {
                // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects
                // it, while "%41" passes and gives "A". Checking for hex digits first also keeps
                // stoi from throwing.
                if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
                    return std::nullopt;
                out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += in[i];
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Skips the gaps in "a=1&&b=2" and a trailing "&". An empty query gives an empty list,
        // which is not a failure.
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        auto key = decode(part.substr(0, eq));
        auto value = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        // Keys are compared after decoding, so "code" and "c%6Fde" count as the same key. route
        // can then rely on a single value for each name.
        for (const auto& [k, v] : pairs) {
            if (k == *key) return std::nullopt;
        }
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return pairs;
}

bool same_secret(std::string_view a, std::string_view b) {
    // Every byte of the expected value is looked at whatever the other holds.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // The loop runs over b, so the expected value belongs there, as in route. A shorter a is read
    // as zero bytes past its end; the length mismatch has already set diff, so "ab" against "abc"
    // stays unequal whatever the bytes give.
    for (size_t i = 0; i < b.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

std::string redirect_uri(uint16_t port) { return "http://localhost:" + std::to_string(port) + kCallbackPath; }

// Only the redirect address and the scope are escaped. The client id, challenge and state go in as
// they are, so they must hold URL-safe characters, which the base64url texts made here do.
std::string authorization_url(const Settings& s, uint16_t port, std::string_view challenge, std::string_view state) {
    return s.auth_service + "/oauth/authorize?response_type=code&client_id=" + s.client_id +
           "&redirect_uri=" + percent_encode(redirect_uri(port)) + "&scope=" + percent_encode(kScope) +
           "&code_challenge=" + std::string(challenge) + "&code_challenge_method=S256&state=" + std::string(state);
}

util::Json to_json(const OAuthResult& r) {
    util::Json j = util::Json::object();
    j["success"] = r.success;
    j["email"] = opt(r.email);
    j["access_token"] = opt(r.access_token);
    j["refresh_token"] = opt(r.refresh_token);
    j["expires_at"] = opt(r.expires_at);
    j["error"] = opt(r.error);
    return j;
}

util::Json to_json(const OAuthRefreshResult& r) {
    util::Json j = util::Json::object();
    j["success"] = r.success;
    j["access_token"] = opt(r.access_token);
    j["expires_at"] = opt(r.expires_at);
    j["error"] = opt(r.error);
    // Left out when there is none, unlike the other optional fields, which are written as null. A
    // reader can thus take the key's presence as the sign of a new token.
    if (r.refresh_token) j["refresh_token"] = *r.refresh_token;
    return j;
}

OAuthResult start_openai_oauth(const Settings& s) {
    const Pkce pkce = generate_pkce();
    Listener l;
    // Set before any coroutine runs, since route compares each callback with it.
    l.state = generate_state();
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), s.callback_port);
    l.acceptor.open(at.protocol(), ec);
    if (!ec) l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l.acceptor.bind(at, ec);
    if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return oauth_failure(fmt::format(fmt::runtime(msg::kCallbackServerFailed), ec.message()));
    // Asked of the socket and not taken from the settings: with callback_port 0 the system picks
    // the port, and the redirect address must name the real one.
    const uint16_t port = l.acceptor.local_endpoint().port();
    // Nothing is accepted until io.run() below. The socket already listens, though, so a browser
    // that answers at once waits in the system's queue and is not refused.
    asio::co_spawn(l.io, accept_loop(l), asio::detached);

    const std::string url = authorization_url(s, port, pkce.challenge, l.state);
    auto opened = s.open_browser ? s.open_browser(url) : xdg_open(url, s);
    if (!opened) return oauth_failure(fmt::format(fmt::runtime(msg::kBrowserFailed), opened.error()));

    // The wait is counted from the moment the browser was opened, five minutes with the default
    // settings.
    asio::steady_timer deadline(l.io, s.browser_wait);
    deadline.async_wait([&l](boost::system::error_code e) {
        if (!e) l.io.stop();
    });
    // Blocks this thread until serve_one or the deadline stops the context. The recorded outcome,
    // not the reason for stopping, decides what follows, so a callback taken just before the
    // deadline still counts.
    l.io.run();
    if (!l.outcome) return oauth_failure(msg::kOAuthTimedOut);
    if (!l.outcome->ok) return oauth_failure(l.outcome->value);

    // redirect_uri must be the same text as in the authorization URL, so it is built from the same
    // port. The verifier is sent only here; the browser's URL carried just its hash.
    auto reply = redeem(s,
                        {{"grant_type", "authorization_code"},
                         {"code", l.outcome->value},
                         {"redirect_uri", redirect_uri(port)},
                         {"client_id", s.client_id},
                         {"code_verifier", pkce.verifier}},
                        msg::kTokenRequestFailed, msg::kTokenFailed, msg::kTokenUnparsed);
    if (!reply) return oauth_failure(reply.error());
    OAuthResult r;
    // The address is an extra: if it cannot be read, email stays empty and the sign-in goes on.
    if (reply->id_token) r.email = extract_email_from_jwt(*reply->id_token);
    Decided d = decide(s, *reply);
    r.access_token = std::move(d.access_token);
    r.expires_at = d.expires_at;
    r.refresh_token = reply->refresh_token;
    // Success depends on the token alone; a missing email, expiry or refresh token does not undo
    // it.
    r.success = r.access_token.has_value();
    if (!r.success) r.error = msg::kNoAccessToken;
    return r;
}

OAuthRefreshResult refresh_openai_token(const std::string& refresh_token, const Settings& s) {
    auto reply = redeem(s,
                        {{"grant_type", "refresh_token"},
                         {"client_id", s.client_id},
                         {"refresh_token", refresh_token},
                         {"scope", kRefreshScope}},
                        msg::kRefreshRequestFailed, msg::kRefreshFailed, msg::kRefreshUnparsed);
    OAuthRefreshResult r;
    if (!reply) {
        r.error = reply.error();
        return r;
    }
    // The same choice as at sign-in, so a refreshed token is again an API-key token whenever the
    // exchange works.
    Decided d = decide(s, *reply);
    r.access_token = std::move(d.access_token);
    r.expires_at = d.expires_at;
    r.success = r.access_token.has_value();
    // A rotating service makes the old refresh token useless: pass the new one on.
    r.refresh_token = reply->refresh_token;
    return r;
}

}  // namespace vantorel::provider_api
