/*
 * Checks how model lists are fetched from OpenAI, Anthropic and Bedrock, and how a model id
 * becomes a display name. The two HTTP providers are run against a scripted local server: a test
 * sets the reply and time limit, calls the fetch, then looks at the result and at the requests the
 * server recorded. Bedrock goes through an external program, so its tests write a small shell
 * script that takes the program's place and leaves its arguments in a temporary directory. The
 * last test sends the same work through the IPC commands, where argument types are checked as
 * well.
 */
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"
#include "provider_api/provider_api.hpp"
#include "provider_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using provider_api::fetch_provider_models;
using testing::HttpScript;
using testing::ProviderServer;
using testing::TempDir;
using util::Json;

// Each dash or underscore becomes one space and the first character of each piece is upper-cased;
// the rest is left as it is. Empty pieces are kept, so "a--b" gives two spaces and "gpt-4-" ends
// in one. A dot is no separator, which is why "anthropic.claude" stays one piece. Upper-casing
// works on whole UTF-8 characters and may lengthen the text: a sharp s turns into "SS".
TEST(HumanizeModelId, PiecesAtDashesAndUnderscores) {
    const std::pair<std::string, std::string> cases[] = {
        {"claude-sonnet-4-5", "Claude Sonnet 4 5"},
        {"gpt-4o-mini", "Gpt 4o Mini"},
        {"o3", "O3"},
        {"anthropic.claude-3-haiku-v1:0", "Anthropic.claude 3 Haiku V1:0"},
        {"snake_case_name", "Snake Case Name"},
        {"a--b", "A  B"},
        {"gpt-4-", "Gpt 4 "},
        {"", ""},
        {"-x", " X"},
        {"\xc3\x9f" "ig-mIXed", "SSig MIXed"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(provider_api::humanize_model_id(id), text) << id;
}

struct FetchCase {
    std::string provider;
    std::string reply;
    // Path and query the server must have seen, which pins the page limit sent to Anthropic.
    std::string target;
    Json models;
};

// The OpenAI reply is filtered, so the embedding and image models drop out and two of four ids
// remain. For Anthropic a missing or null display_name falls back to the humanized id ("claude-z"
// gives "Claude Z"), while an empty string counts as a name and is kept.
TEST(FetchProviderModels, ListsWithDisplayNames) {
    const FetchCase cases[] = {
        {"openai",
         R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-ada-002"},{"id":"o1-mini"},{"id":"dall-e-3"}]})",
         "/v1/models",
         Json::parse(R"([{"provider":"openai","model_id":"gpt-4o","display_name":"Gpt 4o"},
                         {"provider":"openai","model_id":"o1-mini","display_name":"O1 Mini"}])")},
        {"anthropic",
         R"({"data":[{"id":"claude-x","display_name":"Claude X"},{"id":"claude-y"},
                     {"id":"claude-z","display_name":null},{"id":"e","display_name":""}]})",
         "/v1/models?limit=1000",
         Json::parse(R"([{"provider":"anthropic","model_id":"claude-x","display_name":"Claude X"},
                         {"provider":"anthropic","model_id":"claude-y","display_name":"Claude Y"},
                         {"provider":"anthropic","model_id":"claude-z","display_name":"Claude Z"},
                         {"provider":"anthropic","model_id":"e","display_name":""}])")},
    };
    for (const auto& c : cases) {
        ProviderServer p;
        p.server.script({200, c.reply});
        auto r = fetch_provider_models(c.provider, "sk-1", std::nullopt, std::nullopt, p.settings);
        EXPECT_EQ(r.error, std::nullopt) << r.error.value_or("");
        EXPECT_EQ(to_json(r)["models"], c.models);
        // Must be an ASSERT: the next line indexes the first request, which would be out of range
        // if none had arrived.
        ASSERT_EQ(p.server.requests().size(), 1u);
        EXPECT_EQ(p.server.requests()[0].target, c.target);
    }
}

TEST(FetchProviderModels, FailureMessages) {
    struct Case {
        std::string provider;
        std::optional<std::string> key;
        HttpScript script;
        std::string error;
        // Requests the server should have received. Zero shows that the provider name and the key
        // are checked before anything is sent.
        size_t requests;
    };
    HttpScript stalled{200, R"({"data":[]})"};
    stalled.stall_after_status = true;
    // Three stages fail with different wording: bad arguments, an HTTP status other than success,
    // and a body that cannot be used. Within the last, text that is not JSON is told apart from
    // JSON of the wrong shape, such as an entry without an id or a numeric display_name.
    const Case cases[] = {
        {"google", "k", {200, "{}"}, "Unknown provider: google", 0},
        {"openrouter", "k", {200, "{}"}, "Unknown provider: openrouter", 0},
        {"openai", std::nullopt, {200, "{}"}, "No API key provided for OpenAI", 0},
        {"anthropic", std::nullopt, {200, "{}"}, "No API key provided for Anthropic", 0},
        {"openai", "k", {401, "{}"}, "OpenAI API returned status 401 Unauthorized", 1},
        {"anthropic", "k", {503, "{}"}, "Anthropic API returned status 503 Service Unavailable", 1},
        {"openai", "k", {200, R"({"data":[{"x":1}]})"}, "Failed to parse OpenAI models: the reply does not have the expected fields", 1},
        {"anthropic", "k", {200, "nope"}, "Failed to parse Anthropic models: the reply is not JSON", 1},
        {"anthropic", "k", {200, R"({"data":[{"id":"a","display_name":3}]})"}, "Failed to parse Anthropic models: the reply does not have the expected fields", 1},
    };
    for (const auto& c : cases) {
        ProviderServer p;
        p.server.script(c.script);
        auto r = fetch_provider_models(c.provider, c.key, std::nullopt, std::nullopt, p.settings);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.models.empty());
        EXPECT_EQ(p.server.requests().size(), c.requests) << c.error;
    }
}

// Once the status line is in, a stalled body is reported as a parse failure and not as a failed
// request. Compare the next test, where no status arrives.
TEST(FetchProviderModels, ABodyThatStopsAfterTheStatusFailsAsUnparsedWithinTheLimit) {
    for (const std::string provider : {"openai", "anthropic"}) {
        ProviderServer p;
        p.settings.list_limit = 400ms;
        HttpScript s{200, R"({"data":[]})"};
        s.stall_after_status = true;
        p.server.script(s);
        const auto start = std::chrono::steady_clock::now();
        auto r = fetch_provider_models(provider, "k", std::nullopt, std::nullopt, p.settings);
        // The bound is far above the 400ms limit so that a slow machine does not fail the test; it
        // is there to catch a wait that ignores the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the body never comes";
        ASSERT_TRUE(r.error);
        const std::string want = provider == "openai" ? "Failed to parse OpenAI models: " : "Failed to parse Anthropic models: ";
        // rfind with position 0 tests for a prefix. The reason after the prefix is left open here.
        EXPECT_EQ(r.error->rfind(want, 0), 0u) << *r.error;
    }
}

// With stall set the server sends no status either, so the failure belongs to the request and gets
// the other prefix.
TEST(FetchProviderModels, NoAnswerWithinTheLimitIsARequestFailure) {
    ProviderServer p;
    p.settings.list_limit = 300ms;
    HttpScript s;
    s.stall = true;
    p.server.script(s);
    auto r = fetch_provider_models("openai", "k", std::nullopt, std::nullopt, p.settings);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("OpenAI request failed: ", 0), 0u) << *r.error;
}

// A stand-in `aws`: records its arguments, then prints and exits as told.
class FakeAws : public ::testing::Test {
protected:
    // Writes an executable script and returns settings that run it. The script first stores its
    // arguments, one per line, then runs body, whose output and exit status become those of the
    // program. The file is truncated on each run, so args() shows the latest call. An empty
    // argument still leaves an empty line.
    provider_api::Settings with(const std::string& body) {
        provider_api::Settings s;
        s.aws_program = dir.write_file("aws", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "args").string() + "\n" + body, 0755).string();
        s.aws_limit = 5s;
        // The program is named by its path: no login shell is asked for a
        // PATH, which would count in the timed cases.
        s.search_path = dir.str();
        return s;
    }
    std::string args() {
        std::ifstream in(dir / "args");
        // Stream buffer iterators copy the bytes unchanged; reading with >> would swallow the line
        // breaks the tests compare.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Holds the script and the files it writes. Each test gets a fresh fixture object and so a
    // fresh directory.
    TempDir dir;
};

// A model is kept when its status is exactly "ACTIVE" or when no status is given, be it a missing
// lifecycle, a null one or an empty object. "LEGACY" and lower-case "active" drop out. Names
// follow the Anthropic rule: missing means humanized, empty stays empty. The warning on stderr
// does no harm because the script exits with 0.
TEST_F(FakeAws, ListsActiveModelsWithDefaultsAndNames) {
    // The quoted 'JSON' marker keeps the shell from expanding anything in the text. The closing
    // marker must stay at the start of its line, so this block cannot be indented.
    auto s = with(R"(cat <<'JSON'
  {"modelSummaries":[
   {"modelId":"anthropic.claude-3-haiku-v1:0","modelName":"Claude 3 Haiku"},
   {"modelId":"a.legacy","modelLifecycle":{"status":"LEGACY"}},
   {"modelId":"a.lower","modelLifecycle":{"status":"active"}},
   {"modelId":"a.nostatus","modelLifecycle":{}},
   {"modelId":"a.active","modelName":"","modelLifecycle":{"status":"ACTIVE"}},
   {"modelId":"a.null","modelLifecycle":null}]}
JSON
echo warn >&2
)");
    auto r = fetch_provider_models("bedrock", std::nullopt, std::nullopt, std::nullopt, s);
    EXPECT_EQ(r.error, std::nullopt) << r.error.value_or("");
    EXPECT_EQ(to_json(r)["models"], Json::parse(R"([
        {"provider":"bedrock","model_id":"anthropic.claude-3-haiku-v1:0","display_name":"Claude 3 Haiku"},
        {"provider":"bedrock","model_id":"a.nostatus","display_name":"A.nostatus"},
        {"provider":"bedrock","model_id":"a.active","display_name":""},
        {"provider":"bedrock","model_id":"a.null","display_name":"A.null"}])"));
    // Profile and region were not given, so the defaults "default" and "us-east-1" are passed.
    EXPECT_EQ(args(),
              "bedrock\nlist-foundation-models\n--by-provider\nAnthropic\n--profile\ndefault\n--region\nus-east-1\n"
              "--output\njson\n");
    // An empty profile is not the same as none: it is handed on as an empty argument, seen below
    // as two line breaks in a row after --profile.
    auto ids = provider_api::list_bedrock_models("", "eu-west-1", s);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::string>{"anthropic.claude-3-haiku-v1:0", "a.nostatus", "a.active", "a.null"}));
    EXPECT_NE(args().find("--profile\n\n--region\neu-west-1\n"), std::string::npos) << args();
}

// A non-zero exit and death by a signal share one message, which carries the program's stderr with
// the white space around it trimmed, or nothing if it wrote nothing. An exit of 0 leads on to
// parsing, where empty output is "not JSON" and a missing modelId or a numeric status is a wrong
// shape.
TEST_F(FakeAws, FailuresOfTheRun) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo '  denied: no profile \n' >&2; exit 3", "AWS Bedrock list failed: denied: no profile"},
        {"exit 1", "AWS Bedrock list failed: "},
        {"kill -9 $$", "AWS Bedrock list failed: "},
        {"exit 0", "Failed to parse Bedrock response: the reply is not JSON"},
        {"echo '{\"modelSummaries\":[{\"modelName\":\"x\"}]}'", "Failed to parse Bedrock response: the reply does not have the expected fields"},
        {"echo '{\"modelSummaries\":[{\"modelId\":\"x\",\"modelLifecycle\":{\"status\":1}}]}'", "Failed to parse Bedrock response: the reply does not have the expected fields"},
    };
    for (const auto& [body, error] : cases) {
        auto ids = provider_api::list_bedrock_models("p", "r", with(body));
        ASSERT_FALSE(ids) << body;
        EXPECT_EQ(ids.error(), error);
    }
    // An object without modelSummaries is an empty list and no failure; the spaces around it are
    // accepted.
    auto empty = provider_api::list_bedrock_models("p", "r", with("echo '  {}  '"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
}

// The id list passes over modelName, so the number 7 there does not matter and both ids come back.
TEST_F(FakeAws, ListBedrockModelsRefusedANonStringModelNameItNeverReads) {
    auto s = with(R"(echo '{"modelSummaries":[{"modelId":"a.one","modelName":7},{"modelId":"a.two"}]}')");
    auto ids = provider_api::list_bedrock_models("p", "r", s);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::string>{"a.one", "a.two"}));
    // The model list shows the name, so there it still spoils the reply.
    auto shown = fetch_provider_models("bedrock", std::nullopt, "p", "r", s);
    EXPECT_EQ(shown.error, "Failed to parse Bedrock response: the reply does not have the expected fields");
}

// with() is not called here, so the directory on the search path is empty and the bare name "aws"
// cannot be found. Failing to start has its own prefix, apart from a program that ran and failed.
TEST_F(FakeAws, AMissingProgramIsAStartFailure) {
    provider_api::Settings s;
    s.aws_program = "aws";
    s.search_path = dir.str();
    auto r = fetch_provider_models("bedrock", std::nullopt, "p", "r", s);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("Failed to run AWS CLI: ", 0), 0u) << *r.error;
    EXPECT_NE(r.error->find("No such file"), std::string::npos) << *r.error;
}

TEST_F(FakeAws, ARunPastTheLimitIsKilledAndReaped) {
    // exec replaces the shell with sleep, so the pid written before it is the pid of the
    // long-running process itself. Without exec the sleep would be a child of the shell and the
    // check below would look at the wrong process.
    auto s = with("echo $$ > " + (dir / "pid").string() + "\nexec sleep 120\n");
    s.aws_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto ids = provider_api::list_bedrock_models("p", "r", s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s) << "waited for the program's end";
    ASSERT_FALSE(ids);
    // The text says 15s although this run was given 300ms: the wording is fixed and does not
    // follow the setting.
    EXPECT_EQ(ids.error(), "AWS Bedrock list timed out (15s)");
    std::ifstream in(dir / "pid");
    pid_t pid = 0;
    in >> pid;
    // Needed before the kill below: if the file were missing pid would be 0, and kill with pid 0
    // addresses the test's own process group.
    ASSERT_GT(pid, 0);
    // Reaped, not left behind: the pid names no process any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH has to be checked too, since kill also returns -1 with EPERM for a process that still
    // exists. A killed child that was not reaped would still be found, and kill would return 0.
    EXPECT_EQ(errno, ESRCH);
}

// Two kinds of failure are kept apart. A null apiKey counts as no key, so the call succeeds and
// the record carries the error. A profile of the wrong type, or a Bedrock call that leaves out the
// region, makes the call itself fail.
TEST(FetchProviderModelsCommand, ArgumentTypesAreChecked) {
    ProviderServer p;
    testing::IpcClient client;
    auto r = client.invoke("fetch_provider_models", {{"provider", "openai"}, {"apiKey", nullptr}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), R"({"models":[],"error":"No API key provided for OpenAI"})");
    auto bad = client.invoke("fetch_provider_models", {{"provider", "bedrock"}, {"awsProfile", 1}});
    EXPECT_FALSE(bad.ok);
    auto list = client.invoke("list_bedrock_models", {{"profileName", "p"}});
    EXPECT_FALSE(list.ok);
    EXPECT_TRUE(p.server.requests().empty());
}

}  // namespace
}  // namespace vantorel
