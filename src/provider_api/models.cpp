/*
 * Lists the models a provider offers, as entries with provider, id and display name. OpenAI and
 * Anthropic go through fetch_list, which sends one HTTP request and reads the "data" list; Bedrock
 * runs the AWS CLI and parses its JSON output. fetch_provider_models chooses the way and turns
 * each failure into a text inside the result, while the Bedrock functions return errors as
 * Expected. Where a provider gives no display name, humanize_model_id makes one from the id.
 */
#include "provider_api/reply.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vantorel::provider_api {

namespace {

using util::strict_json::ObjectReader;

FetchModelsResult failure(std::string message) { return FetchModelsResult{{}, std::move(message)}; }

// Upper-cases the first character by the root locale's rules, so the user's language does not
// alter the result: under Turkish rules "i" would get a dotted capital.
std::string upper_first(std::string_view piece) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
    if (u.isEmpty()) return std::string(piece);
    // Steps over one whole code point, so a character stored as two UTF-16 units is not split.
    const int32_t first_end = u.moveIndex32(0, 1);
    icu::UnicodeString head(u, 0, first_end);
    head.toUpper(icu::Locale::getRoot());
    std::string out;
    head.toUTF8String(out);
    // The rest stays byte for byte as it was.
    std::string first_bytes;
    // Measures the original first character, not its capital, as the two can differ in length. For
    // "ßa" the capital is "SS", the original takes 2 bytes, and the rest appended is "a".
    icu::UnicodeString(u, 0, first_end).toUTF8String(first_bytes);
    out.append(piece.substr(first_bytes.size()));
    return out;
}

// One provider's texts for the three ways a fetch can fail, in the order fetch_list meets them.
struct ApiList {
    const char* request_failed;
    const char* status;
    const char* unparsed;
};

// The request is taken by value so that the list limit is set on a private copy. A transport
// error, a bad status and an unreadable body each return early with their own text and no models.
template <class ReadItem>
FetchModelsResult fetch_list(const ApiList& api, net::Request req, const Settings& s, ReadItem read_item) {
    req.limit = s.list_limit;
    auto reply = client(s).send(req);
    if (!reply) return failure(fmt::format(fmt::runtime(api.request_failed), reply.error()));
    if (!reply->success()) return failure(fmt::format(fmt::runtime(api.status), net::status_text(reply->status)));
    auto models = read_list(*reply, "data", true, read_item);
    if (!models) return failure(fmt::format(fmt::runtime(api.unparsed), models.error()));
    return FetchModelsResult{std::move(*models), std::nullopt};
}

}  // namespace

util::Json to_json(const FetchModelsResult& r) {
    util::Json models = util::Json::array();
    for (const auto& m : r.models) {
        util::Json j = util::Json::object();
        j["provider"] = m.provider;
        j["model_id"] = m.model_id;
        j["display_name"] = m.display_name;
        models.push_back(std::move(j));
    }
    util::Json j = util::Json::object();
    j["models"] = std::move(models);
    j["error"] = r.error ? util::Json(*r.error) : util::Json(nullptr);
    return j;
}

// Splits at '-' and '_' and joins the pieces with spaces: "claude-3_opus" becomes "Claude 3 Opus".
// Two separators in a row leave an empty piece and so two spaces.
std::string humanize_model_id(std::string_view id) {
    std::string out;
    size_t start = 0;
    // Runs one step past the last character, so the end closes the final piece just as a separator
    // would.
    for (size_t i = 0; i <= id.size(); ++i) {
        if (i < id.size() && id[i] != '-' && id[i] != '_') continue;
        if (start > 0) out += ' ';
        out += upper_first(id.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// The item reader returns an optional inside an optional. The outer one is empty when an item has
// no readable id; the inner one is empty when the item was read but is to be left out. The loop at
// the end removes the latter, so an inactive model is not mistaken for a malformed one.
util::Expected<std::vector<BedrockModel>> read_bedrock_list(std::string_view output, BedrockNames names) {
    auto kept = read_list_text(output, "modelSummaries", false, [names](ObjectReader& r) -> std::optional<std::optional<BedrockModel>> {
        auto id = r.string("modelId");
        std::optional<std::string> name;
        // The name is not looked at when the caller ignores it, so an id-only listing does not
        // depend on that field.
        if (names == BedrockNames::Read) name = r.string("modelName");
        std::optional<std::string> status;
        if (const util::Json* lifecycle = r.object("modelLifecycle")) {
            ObjectReader l(*lifecycle);
            status = l.string("status");
            // Passes the nested reader's state up to the item's reader, which otherwise would not
            // learn of trouble inside modelLifecycle.
            r.require(l.usable());
        }
        if (!id) return std::nullopt;
        // A model without a status is kept; only a status other than "ACTIVE", such as "LEGACY",
        // drops it.
        if (status && *status != "ACTIVE") return std::optional<BedrockModel>{};
        return std::optional<BedrockModel>(BedrockModel{std::move(*id), std::move(name)});
    });
    if (!kept) return util::err(fmt::format(fmt::runtime(msg::kBedrockUnparsed), kept.error()));
    std::vector<BedrockModel> models;
    for (auto& m : *kept) {
        if (m) models.push_back(std::move(*m));
    }
    return models;
}

// Blocks until the CLI ends or the limit is reached. The output is parsed only after a successful
// exit; JSON is asked for explicitly, so the user's configured output format does not matter.
util::Expected<std::vector<BedrockModel>> list_bedrock(const std::string& profile, const std::string& region,
                                                       const Settings& s, BedrockNames names) {
    sys::SpawnOptions opts;
    opts.program = s.aws_program;
    opts.args = {"bedrock", "list-foundation-models", "--by-provider", "Anthropic", "--profile", profile,
                 "--region", region,  "--output",               "json"};
    // A path in the settings takes precedence; otherwise the login shell's is used, which may
    // differ from the one this process was started with.
    opts.search_path = s.search_path ? *s.search_path : shell_env::SHELL_PATH();
    opts.in = sys::Stdio::Inherit;
    // Its own group, so a child it started is ended with it at the limit.
    opts.new_process_group = true;
    sys::RunLimits limits;
    limits.timeout = s.aws_limit;
    limits.on_timeout = sys::OnTimeout::Kill;
    auto run = sys::run(opts, limits);
    if (!run) {
        // The time limit is told apart from other run errors by comparing the error text, so
        // kTimedOut must come back from run unaltered.
        if (run.error() == sys::kTimedOut) return util::err(msg::kAwsTimedOut);
        return util::err(fmt::format(fmt::runtime(msg::kAwsStartFailed), run.error()));
    }
    if (!run->status.success()) {
        // The CLI explains itself on its error output, in bytes that need not be valid UTF-8, so
        // they are repaired before trimming.
        std::string err = util::lossy_utf8(run->err);
        return util::err(fmt::format(fmt::runtime(msg::kAwsFailed), util::trim_unicode(err)));
    }
    return read_bedrock_list(util::lossy_utf8(run->out), names);
}

// Returns ids in the CLI's order and asks for names to be ignored, as they would be thrown away
// here.
util::Expected<std::vector<std::string>> list_bedrock_models(const std::string& profile, const std::string& region,
                                                             const Settings& s) {
    auto models = list_bedrock(profile, region, s, BedrockNames::Ignored);
    if (!models) return std::move(models).take_error();
    std::vector<std::string> ids;
    for (auto& m : *models) ids.push_back(std::move(m.model_id));
    return ids;
}

// A missing key or an unknown provider ends here before any request, with an empty list and the
// reason. An empty list without an error is a real answer: the provider was asked and nothing was
// left to show.
FetchModelsResult fetch_provider_models(const std::string& provider, const std::optional<std::string>& api_key,
                                        const std::optional<std::string>& aws_profile,
                                        const std::optional<std::string>& aws_region, const Settings& s) {
    if (provider == "openai") {
        if (!api_key) return failure(msg::kNoOpenAiKey);
        net::Request req;
        req.url = s.openai_api + "/v1/models";
        req.headers = {{"authorization", "Bearer " + *api_key}};
        auto r = fetch_list({msg::kOpenAiRequestFailed, msg::kOpenAiStatus, msg::kOpenAiUnparsed}, req, s,
                            [](ObjectReader& item) -> std::optional<ProviderModel> {
                                auto id = item.string("id");
                                if (!id) return std::nullopt;
                                // The display name is made from the id: "gpt-4o-mini" shows as
                                // "Gpt 4o Mini".
                                return ProviderModel{"openai", *id, humanize_model_id(*id)};
                            });
        // After a failed fetch the list is empty, so the filter changes nothing and the error
        // passes through.
        std::erase_if(r.models, [](const ProviderModel& m) { return !is_chat_model(m.model_id); });
        return r;
    }
    if (provider == "anthropic") {
        if (!api_key) return failure(msg::kNoAnthropicKey);
        net::Request req;
        req.url = s.anthropic_api + "/v1/models?limit=1000";
        req.headers = {{"x-api-key", *api_key}, {"anthropic-version", "2023-06-01"}};
        return fetch_list({msg::kAnthropicRequestFailed, msg::kAnthropicStatus, msg::kAnthropicUnparsed},
                          req, s, [](ObjectReader& item) -> std::optional<ProviderModel> {
                              auto id = item.string("id");
                              auto name = item.string("display_name");
                              if (!id) return std::nullopt;
                              // The provider's own display name wins; the one made from the id
                              // only fills the gap.
                              return ProviderModel{"anthropic", *id, name ? *name : humanize_model_id(*id)};
                          });
    }
    if (provider == "bedrock") {
        // The defaults stand in only for values that are absent.
        auto listed = list_bedrock(aws_profile.value_or("default"), aws_region.value_or("us-east-1"), s);
        if (!listed) return failure(listed.error());
        FetchModelsResult r;
        for (auto& m : *listed) {
            // Must come before the next line, which moves the id away while the made-up name still
            // needs it.
            std::string name = m.model_name ? *m.model_name : humanize_model_id(m.model_id);
            r.models.push_back(ProviderModel{"bedrock", std::move(m.model_id), std::move(name)});
        }
        return r;
    }
    return failure(fmt::format(fmt::runtime(msg::kUnknownProvider), provider));
}

}  // namespace vantorel::provider_api
