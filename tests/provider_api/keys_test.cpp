/*
 * Checks how an API key is tried against each provider, with a local scripted server standing in
 * for the real services. A test scripts the reply, calls validate_api_key with settings that lead
 * to that server, then compares both the answer and the request that arrived. The answer has two
 * separate parts: valid tells whether the key was accepted, and error may be set even then, when
 * the model list could not be read. The last test takes the same path through the command the page
 * calls.
 */
#include "fixtures/ipc_client.hpp"
#include "provider_api/provider_api.hpp"
#include "provider_fixture.hpp"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using provider_api::validate_api_key;
using testing::HttpScript;
using testing::ProviderServer;
using util::Json;
using Models = std::vector<std::string>;

TEST(ChatFilters, PrefixesAreExactAndCaseSensitive) {
    for (const char* id : {"gpt-4o", "gpt-4.1-mini", "gpt-3.5-turbo-instruct", "o1-pro", "o3", "o4-mini",
                           "chatgpt-4o-latest", "codex-mini-latest"})
        EXPECT_TRUE(provider_api::is_chat_model(id)) << id;
    // "gpt-image-1" fails although it begins with "gpt-", so that much alone is not an accepted
    // prefix. "GPT-4" fails on case only.
    for (const char* id : {"gpt-image-1", "omni-moderation-latest", "babbage-002", "text-embedding-ada-002",
                           "dall-e-3", "whisper-1", "tts-1", "GPT-4"})
        EXPECT_FALSE(provider_api::is_chat_model(id)) << id;
    for (const char* id : {"openai/gpt-4o", "google/gemini-pro", "anthropic/claude", "meta-llama/x", "mistralai/m",
                           "deepseek/d", "cohere/c"})
        EXPECT_TRUE(provider_api::is_openrouter_chat_model(id)) << id;
    // Plain "openai" fails because the slash belongs to the prefix.
    for (const char* id : {"x-ai/grok-2", "qwen/qwen-2", "OpenAI/gpt-4o", "openai"})
        EXPECT_FALSE(provider_api::is_openrouter_chat_model(id)) << id;
}

// Each case holds one provider's reply, the request expected for it and the models that should
// remain, in order.
TEST(ValidateApiKey, EachProviderAsksItsWayAndFiltersItsList) {
    struct Case {
        std::string provider;
        std::string reply;
        std::string target;
        std::map<std::string, std::string> headers;
        Models models;
    };
    // The lists show different rules. openai and openrouter drop what their chat filters refuse.
    // anthropic keeps everything as it came, with the repeated "zeta" and the order unchanged.
    // google removes "models/" wherever it stands, so "models/gemini-1.5-pro" becomes
    // "gemini-1.5-pro" and "tuned/models/x" becomes "tuned/x".
    const Case cases[] = {
        {"openai",
         R"({"data":[{"id":"gpt-4o","x":1},{"id":"dall-e-3"},{"id":"o1-mini"},{"id":"whisper-1"}]})",
         "/v1/models",
         {{"authorization", "Bearer sk-1"}},
         {"gpt-4o", "o1-mini"}},
        {"anthropic",
         R"({"data":[{"id":"zeta"},{"id":"claude-3"},{"id":"zeta"}]})",
         "/v1/models?limit=1000",
         {{"x-api-key", "sk-1"}, {"anthropic-version", "2023-06-01"}},
         {"zeta", "claude-3", "zeta"}},
        {"google",
         R"({"models":[{"name":"models/gemini-1.5-pro"},{"name":"tuned/models/x"}]})",
         "/v1/models?pageSize=1000",
         {{"x-goog-api-key", "sk-1"}},
         {"gemini-1.5-pro", "tuned/x"}},
        {"openrouter",
         R"({"data":[{"id":"openai/gpt-4o"},{"id":"x-ai/grok-2"},{"id":"google/gemini-pro"}]})",
         "/api/v1/models",
         {{"authorization", "Bearer sk-1"}},
         {"openai/gpt-4o", "google/gemini-pro"}},
    };
    for (const auto& c : cases) {
        // A new server for each case, so its request list holds this provider's call alone.
        ProviderServer p;
        p.server.script({200, c.reply});
        auto r = validate_api_key(c.provider, "sk-1", p.settings);
        EXPECT_TRUE(r.valid) << c.provider;
        EXPECT_EQ(r.error, std::nullopt) << c.provider << ": " << r.error.value_or("");
        EXPECT_EQ(r.models, c.models) << c.provider;
        // Exactly one request, and an ASSERT because the next line takes the first element.
        ASSERT_EQ(p.server.requests().size(), 1u);
        auto got = p.server.requests()[0];
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.target, c.target) << c.provider;
        EXPECT_TRUE(got.body.empty());
        for (const auto& [name, value] : c.headers) EXPECT_EQ(got.headers[name], value) << c.provider << " " << name;
        // The key never travels in the address.
        EXPECT_EQ(got.target.find("sk-1"), std::string::npos);
    }
}

TEST(ValidateApiKey, StatusesBodiesAndEmptyLists) {
    struct Case {
        std::string provider;
        int status;
        std::string body;
        bool valid;
        std::optional<std::string> error;
    };
    // Begins the error of each case where the status was good but the body was not usable.
    const std::string parse = "Key valid but failed to parse models: ";
    // Three kinds of case. A refusing status makes the key invalid. A good status with an
    // unreadable body keeps it valid but sets an error, and one bad entry is enough: a list with
    // "gpt-4o" and an entry without an id yields no models at all. A readable list with nothing to
    // offer is valid with no error. For google a missing or null "models" counts as an empty list,
    // while anthropic without "data" is an error.
    const Case cases[] = {
        {"openai", 401, "{}", false, "API returned status 401 Unauthorized"},
        {"anthropic", 429, "{}", false, "API returned status 429 Too Many Requests"},
        {"google", 599, "{}", false, "API returned status 599 <unknown status code>"},
        {"openai", 200, "<html>hi</html>", true, parse + "the reply is not JSON"},
        {"openai", 204, "", true, parse + "the reply is not JSON"},
        {"openai", 200, R"({"data":[{"id":"gpt-4o"},{"name":"x"}]})", true, parse + "the reply does not have the expected fields"},
        {"openai", 200, R"({"data":[{"id":"gpt-4o","id":"gpt-4"}]})", true, parse + "the reply does not have the expected fields"},
        {"openai", 200, R"({"data":{"id":"gpt-4o"}})", true, parse + "the reply does not have the expected fields"},
        {"anthropic", 200, R"({"models":[]})", true, parse + "the reply does not have the expected fields"},
        {"google", 200, R"({"models":[{"name":"models/a"},{"id":"b"}]})", true, parse + "the reply does not have the expected fields"},
        {"openai", 200, R"({"data":[{"id":"text-embedding-ada-002"},{"id":"tts-1"}]})", true, std::nullopt},
        {"google", 200, R"({})", true, std::nullopt},
        {"google", 200, R"({"models":null})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        ProviderServer p;
        p.server.script({c.status, c.body});
        auto r = validate_api_key(c.provider, "sk-1", p.settings);
        EXPECT_EQ(r.valid, c.valid) << c.provider << " " << c.status << " " << c.body;
        EXPECT_EQ(r.error, c.error) << c.body;
        // Holds for every case, also where some entries could have been read before the bad one.
        EXPECT_TRUE(r.models.empty());
    }
}

TEST(ValidateApiKey, UnknownProviderSendsNothing) {
    ProviderServer p;
    // Provider names are matched exactly: "openai" is known, "OpenAI" is not. The error repeats
    // the name as it was given.
    auto r = validate_api_key("OpenAI", "sk-1", p.settings);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, "Unknown provider: OpenAI");
    EXPECT_TRUE(p.server.requests().empty());
}

TEST(ValidateApiKey, AKeyThatWouldSplitAHeaderFailsWithoutQuotingIt) {
    ProviderServer p;
    // A carriage return and line feed would end the key's header and let the rest pass as a header
    // of its own. The request has to fail before anything is sent.
    auto r = validate_api_key("google", "sk-secret\r\nx-evil: 1", p.settings);
    EXPECT_FALSE(r.valid);
    ASSERT_TRUE(r.error);
    // rfind from position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(r.error->rfind("Request failed: ", 0), 0u) << *r.error;
    // The message may say why it failed but must not contain the key.
    EXPECT_EQ(r.error->find("sk-secret"), std::string::npos);
    EXPECT_TRUE(p.server.requests().empty());
}

TEST(ValidateApiKey, AnEmptyKeyIsStillSent) {
    ProviderServer p;
    p.server.script({401, "{}"});
    // An empty key is not refused locally; the verdict comes from the provider's 401.
    auto r = validate_api_key("openai", "", p.settings);
    EXPECT_FALSE(r.valid);
    ASSERT_EQ(p.server.requests().size(), 1u);
    // The scheme and its space are sent with nothing after them.
    EXPECT_EQ(p.server.requests()[0].headers["authorization"], "Bearer ");
}

TEST(ValidateApiKey, ALongListIsReadWhole) {
    ProviderServer p;
    Json data = Json::array();
    // Every id passes the chat filter, so a count below 5000 can only mean that part of the list
    // was lost. The body comes to roughly 170 KB, far more than a short reply.
    for (int i = 0; i < 5000; ++i) data.push_back({{"id", "gpt-4-" + std::to_string(i)}, {"owned_by", "x"}});
    p.server.script({200, Json{{"data", data}}.dump()});
    auto r = validate_api_key("openai", "sk-1", p.settings);
    ASSERT_EQ(r.models.size(), 5000u);
    // The last id shows that the end of the list arrived and that the order was kept.
    EXPECT_EQ(r.models.back(), "gpt-4-4999");
}

TEST(ValidateApiKeyCommand, AnswersTheRecordAndChecksArguments) {
    ProviderServer p;
    p.server.script({200, R"({"data":[{"id":"o3"}]})"});
    testing::IpcClient client;
    auto r = client.invoke("validate_api_key", {{"provider", "openai"}, {"apiKey", "sk-1"}});
    ASSERT_TRUE(r.ok) << r.error;
    // Compared as text, so the order of the fields counts, and a missing error must appear as null
    // instead of being left out.
    EXPECT_EQ(r.value.dump(), R"({"valid":true,"models":["o3"],"error":null})");
    auto missing = client.invoke("validate_api_key", {{"provider", "openai"}});
    EXPECT_FALSE(missing.ok);
    // A number is not turned into text: an argument of the wrong type fails just as a missing one
    // does.
    auto wrong = client.invoke("validate_api_key", {{"provider", "openai"}, {"apiKey", 5}});
    EXPECT_FALSE(wrong.ok);
    // Still one, from the first call: both bad calls were turned away before any request to the
    // provider.
    EXPECT_EQ(p.server.requests().size(), 1u);
}

}  // namespace
}  // namespace vantorel
