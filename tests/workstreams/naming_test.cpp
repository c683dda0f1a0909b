// Workstream naming: the slug clean-up, and the request against a loopback
// server that answers, refuses, answers nothing or stalls.
#include "fixtures/git_repo.hpp"
#include "fixtures/http_server.hpp"
#include "fixtures/ipc_client.hpp"
#include "slug_shape.hpp"
#include "workstreams/naming.hpp"

#include <gtest/gtest.h>


namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
using workstreams::NamingOptions;

// The shape of a made-up name, for instance task-0a1b2c3d. The digits vary from call to call, so
// tests can check the form but not the value.
bool is_fallback(const std::string& s) { return prefix_then_hex(s, "task-", 8); }

// The smallest body from which a name can be read: a content array whose first element has a text.
std::string reply(const std::string& text) { return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}.dump(); }

TEST(CleanSlug, Table) {
    struct Case {
        std::string text, slug;
    };
    // A blank becomes a hyphen, one for one, so two blanks give two. Other characters that are not
    // letters, digits or hyphens vanish without a substitute, tabs and line feeds included.
    // Hyphens at the ends go, and the result is cut to 48 characters: 47 letters plus " b" would
    // be cut just after the hyphen, which is then removed as well, leaving 47. The last row keeps
    // 40 letters and 8 é, which is 48 characters but 56 bytes.
    const std::vector<Case> cases = {
        {"Fix Login Bug", "fix-login-bug"},
        {"  fix-login\n", "fix-login"},
        {"add_user.model/v2", "addusermodelv2"},
        {"two  blanks", "two--blanks"},
        {"Über Straße", "über-straße"},
        {"İstanbul", "istanbul"},  // full mapping gives i + U+0307, a mark, which is dropped
        {"tab\tinside", "tabinside"},
        {"line\nbreak", "linebreak"},
        {"!!!...", ""},
        {"", ""},
        {"- leading and trailing -", "leading-and-trailing"},
        {std::string(60, 'a'), std::string(48, 'a')},
        {std::string(47, 'a') + " b", std::string(47, 'a')},  // no hyphen left at the cut
        {std::string(40, 'a') + "ééééééééééé", std::string(40, 'a') + "éééééééé"},  // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(workstreams::clean_slug(c.text), c.slug) << c.text;
}

TEST(NamingRequest, BodyKeysAreSortedAndCompact) {
    // The exact text is compared, so a change of key order, blanks, model or prompt shows here.
    // The quotes in the prompt must arrive escaped.
    EXPECT_EQ(workstreams::naming_request_body("Fix \"it\""),
              R"({"max_tokens":20,"messages":[{"content":"Fix \"it\"","role":"user"}],"model":"claude-haiku-4-5-20251001","system":"Output ONLY a 2-3 word slug for a git branch name. Lowercase, hyphens only, no special chars. No explanation."})");
}

TEST(NamingRequest, ReplyTextReadsOnlyTheFirstContentText) {
    EXPECT_EQ(workstreams::reply_text(reply("a b")), "a b");
    EXPECT_EQ(workstreams::reply_text("{}"), "");
    EXPECT_EQ(workstreams::reply_text(R"({"content":[]})"), "");
    // Valid JSON without a usable text gives an empty string, while text that is not JSON gives
    // nullopt. A text of the wrong type counts as missing and must not throw.
    EXPECT_EQ(workstreams::reply_text(R"({"content":[{"text":5}]})"), "");
    EXPECT_EQ(workstreams::reply_text("not json"), std::nullopt);
}

class NamingServer : public ::testing::Test {
protected:
    NamingOptions options() {
        NamingOptions o;
        o.base_url = server.base_url();
        // The loopback server is reached without TLS, so plain HTTP has to be allowed explicitly.
        o.allow_plain_http = true;
        // Short enough for the failure cases to run quickly; the time bounds in the tests below
        // are measured against it.
        o.limit = 500ms;
        return o;
    }
    std::string name(const std::optional<std::string>& key = "sk-test") {
        return workstreams::generate_name("Fix the login bug", key, options());
    }
    HttpServer server;
};

TEST_F(NamingServer, SendsOneRequestAndCleansTheReply) {
    server.script({200, reply("Fix Login Bug\n")});
    EXPECT_EQ(name(), "fix-login-bug");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/messages");
    EXPECT_EQ(reqs[0].headers["x-api-key"], "sk-test");
    EXPECT_EQ(reqs[0].headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    // The body is compared with the function whose exact text is pinned above, so this only has to
    // show that the prompt got through unchanged.
    EXPECT_EQ(reqs[0].body, workstreams::naming_request_body("Fix the login bug"));
}

TEST_F(NamingServer, EveryFailureFallsBack) {
    struct Case {
        const char* what;
        HttpScript script;
    };
    // Several bodies here would make a good name if the failure were overlooked: the 500 would
    // give fine-name. The status, the size and the time must therefore be judged as well as the
    // text.
    const std::vector<Case> cases = {
        {"401", {401, R"({"error":"invalid key"})"}},
        {"500 with a good body", {500, reply("fine-name")}},
        {"empty reply text", {200, reply("")}},
        {"only punctuation", {200, reply("?!._/")}},
        {"no content", {200, "{}"}},
        {"not JSON", {200, "<html>"}},
        {"empty body", {200, ""}},
        {"body dribbled past the limit", {200, reply("slow-body"), 0ms, false, 200ms}},
        {"reply above the cap", {200, reply(std::string(100 * 1024, 'a'))}},
        // Last: the server holds its one thread for the delay.
        {"late status line", {200, reply("late"), 20000ms}},
    };
    std::string previous;
    for (const auto& c : cases) {
        // The script is set anew before each request, so a case gets its own answer and not the
        // one before it.
        server.script(c.script);
        auto start = std::chrono::steady_clock::now();
        std::string slug = name();
        EXPECT_TRUE(is_fallback(slug)) << c.what << ": " << slug;
        // Consecutive fallbacks must differ, or two workstreams would ask for the same name. The
        // first comparison is with an empty string and so holds trivially.
        EXPECT_NE(slug, previous) << c.what;
        // Ten times the limit, and well before the late or dribbled reply.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
        previous = slug;
    }
}

TEST_F(NamingServer, AStalledServerCostsNoMoreThanTheLimit) {
    server.script({200, "", 0ms, true});
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_fallback(name()));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited for the limit and did not fail at once for
    // some other reason; it sits 50 ms under the 500 to allow for timer slack.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 10s);
}

TEST_F(NamingServer, NoKeyNoRequest) {
    // A good reply stands ready, so a request sent in spite of the missing key would return a real
    // name and fail the shape check too.
    server.script({200, reply("should-not-be-asked")});
    // An absent key and an empty one are treated alike: the fallback is returned without asking
    // the server.
    for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>("")})
        EXPECT_TRUE(is_fallback(name(key)));
    EXPECT_TRUE(server.requests().empty());
    // A key that would split its header is not sent either.
    EXPECT_TRUE(is_fallback(name("sk\r\nx-evil: 1")));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NamingServer, TheCommandReadsTheKeyFromTheEnvironment) {
    server.script({200, reply("From Command")});
    // The command takes no options of its own, so the test replaces the shared ones and gets the
    // former ones back. They must be restored below, or later tests would go on using this
    // server's address.
    auto saved = workstreams::set_naming_options(options());
    IpcClient client;
    {
        ScopedEnv env;
        env.set("ANTHROPIC_API_KEY", "sk-env");
        auto r = client.invoke("generate_workstream_name", {{"prompt", "Do it"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, "from-command");
        // The same client asks again after the variable is gone, which shows that the key is read
        // at each call and not kept from the first.
        env.unset("ANTHROPIC_API_KEY");
        auto none = client.invoke("generate_workstream_name", {{"prompt", "Do it"}});
        ASSERT_TRUE(none.ok);
        EXPECT_TRUE(is_fallback(none.value.get<std::string>()));
    }
    workstreams::set_naming_options(saved);
    // Two commands have run but only the one with a key reached the server.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["x-api-key"], "sk-env");
    // A prompt of the wrong type is an error of the command, unlike a missing key, which still
    // gives a name.
    auto bad = client.invoke("generate_workstream_name", {{"prompt", 3}});
    EXPECT_FALSE(bad.ok);
}

TEST(FallbackSlug, HasItsFormAndDiffers) {
    // Two calls in direct succession, where a name built only from a coarse clock would repeat.
    auto a = workstreams::fallback_slug(), b = workstreams::fallback_slug();
    EXPECT_TRUE(is_fallback(a)) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantorel::testing
