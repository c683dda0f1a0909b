/*
 * Covers the OpenAI sign-in from the helper functions up to the IPC commands. In a full sign-in
 * the code under test starts a callback listener and opens the authorization URL; FakeBrowser
 * reads port and state from that URL and calls the listener back from a thread. The code it
 * delivers is then traded for tokens at the scripted ProviderServer, with a second request for an
 * API key when an id token came along. Token refresh takes the same second step but needs no
 * browser.
 */
#include "fixtures/ipc_client.hpp"
#include "net/http.hpp"
#include "provider_api/provider_api.hpp"
#include "provider_fixture.hpp"
#include "util/base64.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using provider_api::parse_query;
using testing::HttpScript;
using testing::ProviderServer;
using util::Json;

// Builds the three dot-separated parts of a token. The signature is a fixed word, which is enough
// here because the email is read from the middle part.
std::string jwt(const Json& claims) {
    return util::base64url_encode(R"({"alg":"none"})") + "." + util::base64url_encode(claims.dump()) + ".sig";
}

// Uses the system clock because expires_at is an absolute time in seconds since the epoch.
int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the decoded value, or an empty string if the key is missing or the query cannot be
// parsed. Without a '?' the whole text is taken as the query, since npos + 1 wraps to 0.
std::string query_value(const std::string& url, const std::string& key) {
    auto q = parse_query(url.substr(url.find('?') + 1));
    if (!q) return {};
    for (auto& [k, v] : *q) {
        if (k == key) return v;
    }
    return {};
}

// A published verifier and challenge pair: the challenge is the SHA-256 of the verifier text in
// base64url without padding.
TEST(Pkce, KnownAnswerOfTheStandard) {
    EXPECT_EQ(provider_api::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesHaveTheirShape) {
    auto shape = [](const std::string& v) {
        // 43 characters is what 32 bytes need in unpadded base64url: 256 bits at 6 per character,
        // rounded up. The set has no '+', '/' or '=', so the values can go into a URL unescaped.
        return v.size() == 43 && v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                                     std::string::npos;
    };
    auto a = provider_api::generate_pkce(), b = provider_api::generate_pkce();
    EXPECT_TRUE(shape(a.verifier) && shape(a.challenge) && shape(provider_api::generate_state()));
    EXPECT_EQ(a.challenge, provider_api::pkce_challenge(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(provider_api::generate_state(), provider_api::generate_state());
}

// Spaces in the scope are written as %20 here, while the form bodies further down use '+'. The
// port argument ends up inside the encoded redirect_uri.
TEST(AuthorizationUrl, EncodesTheRedirectAndScopeOnly) {
    provider_api::Settings s;
    EXPECT_EQ(provider_api::authorization_url(s, 1455, "CH", "ST"),
              "https://auth.openai.com/oauth/authorize?response_type=code&client_id=cid_Tq4Wn8Rx2Lk6Jv9Pb3Hs7Dm5"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
              "&scope=openid%20profile%20email%20offline_access&code_challenge=CH&code_challenge_method=S256&state=ST");
}

// Decoding turns '+' into a space and %2F into '/', and a key without '=' gets an empty value. A
// repeated key, a bad escape and one cut short each refuse the whole query instead of yielding a
// partial result.
TEST(FormAndQuery, EncodingAndStrictDecoding) {
    EXPECT_EQ(provider_api::form_body({{"a b", "x+y/z~"}, {"e", ""}}), "a+b=x%2By%2Fz~&e=");
    auto q = parse_query("code=a%2Fb+c&state=s&x");
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (std::vector<std::pair<std::string, std::string>>{{"code", "a/b c"}, {"state", "s"}, {"x", ""}}));
    EXPECT_FALSE(parse_query("code=1&code=2"));
    EXPECT_FALSE(parse_query("code=%zz"));
    EXPECT_FALSE(parse_query("code=%4"));
}

// Covers a difference in the last character, a prefix in either direction and an empty text, so a
// comparison that stops at the shorter length would fail.
TEST(SameSecret, ComparesWholeTexts) {
    EXPECT_TRUE(provider_api::same_secret("abc", "abc"));
    EXPECT_FALSE(provider_api::same_secret("abd", "abc"));
    EXPECT_FALSE(provider_api::same_secret("ab", "abc"));
    EXPECT_FALSE(provider_api::same_secret("abcd", "abc"));
    EXPECT_FALSE(provider_api::same_secret("", "abc"));
}

// Anything but a string email in a token of exactly three parts gives no value, and no error
// either.
TEST(EmailFromJwt, ReadsOnlyAStringEmail) {
    EXPECT_EQ(provider_api::extract_email_from_jwt(jwt({{"email", "a@b.c"}})), "a@b.c");
    EXPECT_EQ(provider_api::extract_email_from_jwt(jwt({{"email", 3}})), std::nullopt);
    EXPECT_EQ(provider_api::extract_email_from_jwt(jwt({{"sub", "x"}})), std::nullopt);
    EXPECT_EQ(provider_api::extract_email_from_jwt("a.b"), std::nullopt);
    EXPECT_EQ(provider_api::extract_email_from_jwt(jwt({{"email", "a@b.c"}}) + ".x"), std::nullopt);
    // The JSON is 17 bytes, two more than a multiple of three, so standard base64 ends in one '='.
    // The payload must be unpadded, so this one is refused although its content is fine.
    const std::string padded = "e30." + util::base64_encode(R"({"email":"a@b.c"})") + ".s";
    EXPECT_EQ(provider_api::extract_email_from_jwt(padded), std::nullopt);
    EXPECT_EQ(provider_api::extract_email_from_jwt("e30." + util::base64url_encode("not json") + ".s"), std::nullopt);
}

// Plays the user's browser: on being opened, asks the callback listener for
// each query in turn ("{state}" replaced by the sign-in's state).
class FakeBrowser {
public:
    explicit FakeBrowser(std::vector<std::string> queries) : queries_(std::move(queries)) {}
    // A std::thread that is still joinable when destroyed ends the program, so threads not yet
    // joined by pages() are joined here.
    ~FakeBrowser() {
        for (auto& t : threads_) t.join();
    }
    // The returned function keeps a pointer to this object, which must therefore outlive the
    // sign-in. It starts the requests on a thread and returns at once, leaving the sign-in free to
    // wait for its callback.
    std::function<util::Expected<void>(const std::string&)> opener() {
        return [this](const std::string& url) -> util::Expected<void> {
            std::lock_guard lock(mu_);
            url_ = url;
            const std::string redirect = query_value(url, "redirect_uri");
            const std::string state = query_value(url, "state");
            const std::string port = redirect.substr(redirect.rfind(':') + 1, redirect.find("/auth") - redirect.rfind(':') - 1);
            threads_.emplace_back([this, port, state] {
                for (std::string q : queries_) {
                    // 7 is the length of "{state}". The state goes in unescaped, which works
                    // because its characters have no special meaning in a query.
                    if (auto at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, state);
                    net::Request req;
                    req.url = "http://127.0.0.1:" + port + "/auth/callback" + q;
                    req.limit = 5s;
                    auto r = net::Client(net::ClientOptions{true}).send(req);
                    // Locked after the reply is in, so the mutex is not held during the request.
                    std::lock_guard inner(mu_);
                    // A failed request is stored too, so page n belongs to query n.
                    pages_.push_back(r ? r->body : "(no answer) " + r.error());
                }
            });
            return {};
        };
    }
    std::string url() {
        std::lock_guard lock(mu_);
        return url_;
    }
    std::vector<std::string> pages() {
        // Joining comes before locking: the threads need the mutex to store their pages, and
        // waiting for them while holding it would deadlock. The list is then cleared so that the
        // destructor does not join them again.
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::lock_guard lock(mu_);
        return pages_;
    }

private:
    std::vector<std::string> queries_;
    std::mutex mu_;
    std::string url_;
    std::vector<std::string> pages_;
    std::vector<std::thread> threads_;
};

class SignIn : public ::testing::Test {
protected:
    SignIn() {
        // Port 0 lets the system pick a free port; the browser learns the real one from
        // redirect_uri.
        p.settings.callback_port = 0;
        p.settings.browser_wait = 5s;
    }
    // Blocks until the sign-in ends. The settings hold on to the opener afterwards, with its
    // pointer to browser; the next run replaces it.
    provider_api::OAuthResult run(FakeBrowser& browser) {
        p.settings.open_browser = browser.opener();
        return provider_api::start_openai_oauth(p.settings);
    }
    ProviderServer p;
};

// The second query has an error key but no state and still gets "State mismatch": the state is
// checked before anything else in the query is acted on. Neither wrong attempt ends the wait. The
// reply has no id token, so there is no email and just one token request.
TEST_F(SignIn, AWrongStateKeepsWaitingAndTheRightOneSucceeds) {
    p.server.script_next({{200, Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}}.dump()}});
    FakeBrowser browser({"?code=evil&state=guess", "?code=c%2F1&error", "?code=c%2F1&state={state}", "?code=late&state={state}"});
    auto r = run(browser);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.access_token, "at-1");
    EXPECT_EQ(r.refresh_token, "rt-1");
    EXPECT_EQ(r.email, std::nullopt);
    ASSERT_TRUE(r.expires_at);
    // expires_in is relative and expires_at absolute; 5 seconds of slack allow for the time the
    // run takes.
    EXPECT_NEAR(static_cast<double>(*r.expires_at), static_cast<double>(now_s() + 3600), 5);
    auto pages = browser.pages();
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_NE(pages[0].find("State mismatch"), std::string::npos);
    EXPECT_NE(pages[1].find("State mismatch"), std::string::npos);
    EXPECT_NE(pages[2].find("Authentication successful"), std::string::npos);
    // The listener is gone once the code arrived.
    EXPECT_EQ(pages[3].rfind("(no answer)", 0), 0u) << pages[3];

    ASSERT_EQ(p.server.requests().size(), 1u);
    const auto token = p.server.requests()[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.target, "/oauth/token");
    EXPECT_EQ(token.headers.at("content-type"), "application/x-www-form-urlencoded");
    const std::string url = browser.url();
    const std::string redirect = query_value(url, "redirect_uri");
    // The code is decoded from the callback and encoded again for the form, so c%2F1 reappears.
    // The redirect_uri must be the one sent in the authorization URL, including the port picked at
    // run time.
    const std::string prefix = "grant_type=authorization_code&code=c%2F1&redirect_uri=" +
                               provider_api::percent_encode(redirect) + "&client_id=cid_Tq4Wn8Rx2Lk6Jv9Pb3Hs7Dm5&code_verifier=";
    ASSERT_EQ(token.body.rfind(prefix, 0), 0u) << token.body;
    // What follows the prefix is the verifier. Hashing it must give the challenge from the URL,
    // which ties the token request to this sign-in.
    EXPECT_EQ(provider_api::pkce_challenge(token.body.substr(prefix.size())), query_value(url, "code_challenge"));
    EXPECT_EQ(query_value(url, "scope"), "openid profile email offline_access");
}

// The second reply supplies the final access token and its lifetime, replacing "at-1", while the
// email is read from the id token of the first.
TEST_F(SignIn, TheIdTokenIsExchangedForAnApiKey) {
    const std::string id = jwt({{"email", "dev@example.com"}});
    p.server.script_next({{200, Json{{"id_token", id}, {"access_token", "at-1"}, {"refresh_token", "rt-1"}}.dump()},
                          {200, Json{{"access_token", "sk-exchanged"}, {"expires_in", 60}}.dump()}});
    FakeBrowser browser({"?code=c1&state={state}"});
    auto r = run(browser);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.email, "dev@example.com");
    EXPECT_EQ(r.access_token, "sk-exchanged");
    ASSERT_TRUE(r.expires_at);
    EXPECT_NEAR(static_cast<double>(*r.expires_at), static_cast<double>(now_s() + 60), 5);
    ASSERT_EQ(p.server.requests().size(), 2u);
    // The id token goes in unchanged because letters, digits, '-', '_' and '.' need no form
    // encoding; the urn values have their colons escaped.
    EXPECT_EQ(p.server.requests()[1].body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&client_id=cid_Tq4Wn8Rx2Lk6Jv9Pb3Hs7Dm5"
              "&requested_token=openai-api-key&subject_token=" + id +
              "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token");
}

// The first reply of each case answers the code exchange, the second the exchange for an API key.
// The same fractional expires_in of 3600.0 is fatal in the first reply, but in the second it makes
// the sign-in fall back to "at-1".
TEST_F(SignIn, OutcomesOfTheTokenReplies) {
    const std::string id = jwt({{"email", "dev@example.com"}});
    struct Case {
        std::vector<HttpScript> replies;
        bool success;
        std::optional<std::string> access;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        // An exchange refused: the sign-in's own token stands.
        {{{200, Json{{"id_token", id}, {"access_token", "at-1"}}.dump()}, {400, "{}"}}, true, "at-1", std::nullopt},
        // A readable exchange without a token decides: nothing obtained.
        {{{200, Json{{"id_token", id}, {"access_token", "at-1"}}.dump()}, {200, "{}"}}, false, std::nullopt, "No access token received"},
        // An exchange expiry with a fraction: the exchange counts as failed.
        {{{200, Json{{"id_token", id}, {"access_token", "at-1"}}.dump()}, {200, R"({"access_token":"x","expires_in":3600.0})"}}, true, "at-1", std::nullopt},
        {{{200, R"({"access_token":"at","expires_in":3600.0})"}}, false, std::nullopt, "Failed to parse token response: the reply does not have the expected fields"},
        {{{400, R"({"error":"invalid_grant"})"}}, false, std::nullopt, R"(Token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
        {{{200, "{}"}}, false, std::nullopt, "No access token received"},
    };
    for (const auto& c : cases) {
        p.server.script_next(c.replies);
        FakeBrowser browser({"?code=c1&state={state}"});
        auto r = run(browser);
        EXPECT_EQ(r.success, c.success) << c.replies[0].body;
        EXPECT_EQ(r.access_token, c.access) << c.replies[0].body;
        EXPECT_EQ(r.error, c.error) << c.replies[0].body;
    }
}

// Once the state matches, a failure ends the sign-in instead of leaving it waiting. An error key
// wins over a code in the same query, and the token server is not contacted in either case.
TEST_F(SignIn, CallbackFailuresWithTheRightState) {
    const std::pair<std::string, std::string> cases[] = {
        {"?error=access_denied&code=c1&state={state}", "access_denied"},
        {"?state={state}", "No authorization code received"},
    };
    for (const auto& [query, error] : cases) {
        FakeBrowser browser({query});
        auto r = run(browser);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(r.access_token, std::nullopt);
        EXPECT_NE(browser.pages().at(0).find("Authentication failed"), std::string::npos);
    }
    EXPECT_TRUE(p.server.requests().empty());
}

// Both early queries carry the right state, so it is the path and the repeated key alone that keep
// them from ending the sign-in. The third one still finds the listener waiting.
TEST_F(SignIn, OtherPathsAndRepeatedKeysLeaveTheSignInWaiting) {
    p.server.script_next({{200, Json{{"access_token", "at-1"}}.dump()}});
    FakeBrowser browser({"/../other?state={state}", "?code=a&code=b&state={state}", "?code=c1&state={state}"});
    auto r = run(browser);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    auto pages = browser.pages();
    EXPECT_NE(pages.at(2).find("Authentication successful"), std::string::npos);
}

// The browser opens but sends nothing, so the wait runs out after 200ms.
TEST_F(SignIn, NoCallbackInTimeEndsTheWaitAndTheListener) {
    p.settings.browser_wait = 200ms;
    FakeBrowser browser({});
    auto r = run(browser);
    EXPECT_EQ(r.error, "OAuth timed out or was cancelled");
    EXPECT_FALSE(r.success);
}

TEST_F(SignIn, APortInUseFailsCleanly) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0, so the system picks a port; getsockname then reports which one, in
    // network byte order. The socket stays open during the sign-in to keep the port taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    p.settings.callback_port = ntohs(addr.sin_port);
    bool opened = false;
    p.settings.open_browser = [&](const std::string&) -> util::Expected<void> {
        opened = true;
        return {};
    };
    auto r = provider_api::start_openai_oauth(p.settings);
    ::close(fd);
    EXPECT_EQ(r.error, "Failed to start callback server: Address already in use");
    // The listener must be up before the browser opens, or the user would sign in with nothing
    // there to take the callback.
    EXPECT_FALSE(opened);
}

TEST_F(SignIn, ABrowserThatCannotOpenEndsTheSignIn) {
    p.settings.open_browser = [](const std::string&) -> util::Expected<void> { return util::err("no display"); };
    auto r = provider_api::start_openai_oauth(p.settings);
    EXPECT_EQ(r.error, "Failed to open browser: no display");
}

// An id token in the reply causes the second request. If that is refused, "at-2" stands; if it
// succeeds without a token, nothing is obtained and, unlike in the sign-in, error stays empty. A
// refresh token is returned just when the server sent a new one, so callers have to keep the old
// one otherwise.
TEST(Refresh, WithAndWithoutIdToken) {
    const std::string id = jwt({{"email", "dev@example.com"}});
    struct Case {
        std::vector<HttpScript> replies;
        size_t requests;
        bool success;
        std::optional<std::string> access;
        std::optional<std::string> refresh;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{{200, R"({"access_token":"at-2","expires_in":100})"}}, 1, true, "at-2", std::nullopt, std::nullopt},
        {{{200, Json{{"id_token", id}, {"access_token", "at-2"}}.dump()}, {200, R"({"access_token":"sk-2"})"}}, 2, true, "sk-2", std::nullopt, std::nullopt},
        {{{200, Json{{"id_token", id}, {"access_token", "at-2"}}.dump()}, {401, "{}"}}, 2, true, "at-2", std::nullopt, std::nullopt},
        {{{200, Json{{"id_token", id}, {"access_token", "at-2"}}.dump()}, {200, "{}"}}, 2, false, std::nullopt, std::nullopt, std::nullopt},
        {{{200, R"({"access_token":"at-2","refresh_token":"rt-new"})"}}, 1, true, "at-2", "rt-new", std::nullopt},
        {{{401, "expired"}}, 1, false, std::nullopt, std::nullopt, "Refresh failed (401 Unauthorized): expired"},
        {{{200, "[]"}}, 1, false, std::nullopt, std::nullopt, "Failed to parse refresh response: the reply does not have the expected fields"},
    };
    for (const auto& c : cases) {
        ProviderServer p;
        p.server.script_next(c.replies);
        // The space in the token shows that the body is form-encoded: "rt 1" is sent as "rt+1".
        auto r = provider_api::refresh_openai_token("rt 1", p.settings);
        EXPECT_EQ(r.success, c.success) << c.replies[0].body;
        EXPECT_EQ(r.access_token, c.access) << c.replies[0].body;
        EXPECT_EQ(r.refresh_token, c.refresh) << c.replies[0].body;
        EXPECT_EQ(r.error, c.error) << c.replies[0].body;
        ASSERT_EQ(p.server.requests().size(), c.requests);
        EXPECT_EQ(p.server.requests()[0].body,
                  "grant_type=refresh_token&client_id=cid_Tq4Wn8Rx2Lk6Jv9Pb3Hs7Dm5&refresh_token=rt+1&scope=openid+profile+email");
    }
}

// refresh_token is left out of the record when no new one came, whereas expires_at and error
// appear as null. An empty refreshToken is accepted as an argument; a missing one makes the call
// fail. A reply that cannot be parsed is a successful call whose record says success false.
TEST(RefreshCommand, AnswersTheRecordKeysInOrder) {
    ProviderServer p;
    p.server.script({200, R"({"access_token":"at-2"})"});
    testing::IpcClient client;
    auto r = client.invoke("refresh_openai_token", {{"refreshToken", ""}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), R"({"success":true,"access_token":"at-2","expires_at":null,"error":null})");
    p.server.script({200, "x"});
    p.server.requests();
    auto failed = client.invoke("refresh_openai_token", {{"refreshToken", "rt"}});
    ASSERT_TRUE(failed.ok);
    EXPECT_EQ(failed.value["success"], false);
    EXPECT_FALSE(client.invoke("refresh_openai_token", Json::object()).ok);
}

TEST(SignInCommand, RunsOffTheExecutorAndAnswersTheRecord) {
    ProviderServer p;
    p.settings.callback_port = 0;
    p.server.script_next({{200, Json{{"access_token", "at-1"}, {"expires_in", 10}}.dump()}});
    FakeBrowser browser({"?code=c1&state={state}"});
    p.settings.open_browser = browser.opener();
    // The command takes no settings argument, so the changed port and opener have to be put in
    // place before it is invoked.
    p.apply();
    testing::IpcClient client;
    auto r = client.invoke("start_openai_oauth");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["success"], true);
    EXPECT_EQ(r.value["access_token"], "at-1");
    std::vector<std::string> keys;
    for (auto& [k, v] : r.value.items()) keys.push_back(k);
    // Unlike the refresh record, this one lists refresh_token and email even though the reply
    // carried neither.
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "email", "access_token", "refresh_token", "expires_at", "error"}));
}

}  // namespace
}  // namespace vantorel
