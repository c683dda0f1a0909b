/*
 * Holds the process-wide provider settings and checks whether a provider accepts an API key by
 * asking it for its model list. validate_api_key picks the address, headers and field names,
 * run_check sends the request and judges the reply, and the result is then trimmed per provider.
 * The settings sit in one slot behind a mutex and go in and out as copies, so a check works on its
 * own snapshot without the lock.
 */
#include "provider_api/messages.hpp"
#include "provider_api/provider_api.hpp"
#include "provider_api/reply.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace vantorel::provider_api {

namespace {

// `mu` guards `current`; take it for every read or write.
struct SettingsSlot {
    std::mutex mu;
    Settings current;
};
// Built on first use, which C++ makes safe between threads, so static initialisation order does
// not matter.
SettingsSlot& slot() {
    static SettingsSlot s;
    return s;
}

// An id shorter than a prefix cannot match: "o" is not "o1". The size 7 is part of the type, so a
// longer list needs this signature changed too.
bool has_prefix(std::string_view id, const std::array<std::string_view, 7>& prefixes) {
    for (auto p : prefixes) {
        if (id.substr(0, p.size()) == p) return true;
    }
    return false;
}

ApiKeyValidation failed(std::string message, bool valid = false) {
    return ApiKeyValidation{valid, {}, std::move(message)};
}

// `what` must not be empty: an empty text is found at every position and the loop would not end.
std::string remove_all(std::string text, std::string_view what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

// Filled by position in validate_api_key, so the order of the fields matters.
struct ListCall {
    std::string url;
    net::Headers headers;
    const char* list_key;
    bool list_required;
    const char* item_key;
};

// No reply or a non-success status gives valid false. A success status alone settles that the key
// is valid; if the list then cannot be read, valid stays true and the error says why.
ApiKeyValidation run_check(const ListCall& call, const Settings& s) {
    net::Request req;
    req.url = call.url;
    req.headers = call.headers;
    req.limit = s.key_limit;
    auto reply = client(s).send(req);
    if (!reply) return failed(fmt::format(fmt::runtime(msg::kRequestFailed), reply.error()));
    if (!reply->success()) return failed(fmt::format(fmt::runtime(msg::kApiStatus), net::status_text(reply->status)));
    auto ids = read_list(*reply, call.list_key, call.list_required, [&](util::strict_json::ObjectReader& r) {
        return r.string(call.item_key);
    });
    if (!ids) return failed(fmt::format(fmt::runtime(msg::kKeyValidUnparsed), ids.error()), true);
    ApiKeyValidation out{true, {}, std::nullopt};
    for (auto& id : *ids) out.models.push_back(std::move(id));
    return out;
}

}  // namespace

Settings settings() {
    std::lock_guard lock(slot().mu);
    return slot().current;
}

// After the swap `s` holds the previous settings, so the caller can put them back later.
Settings set_settings(Settings s) {
    std::lock_guard lock(slot().mu);
    std::swap(slot().current, s);
    return s;
}

net::Client client(const Settings& s) { return net::Client(net::ClientOptions{s.allow_plain_http}); }

// The error field is present in both cases, null when there is none.
util::Json to_json(const ApiKeyValidation& v) {
    util::Json j = util::Json::object();
    j["valid"] = v.valid;
    j["models"] = v.models;
    j["error"] = v.error ? util::Json(*v.error) : util::Json(nullptr);
    return j;
}

// Matches by prefix only: "gpt-4o-mini" passes, "text-embedding-3-small" does not.
bool is_chat_model(std::string_view id) {
    static constexpr std::array<std::string_view, 7> kPrefixes{"gpt-4", "gpt-3.5", "o1",   "o3",
                                                               "o4",    "chatgpt", "codex"};
    return has_prefix(id, kPrefixes);
}

bool is_openrouter_chat_model(std::string_view id) {
    static constexpr std::array<std::string_view, 7> kPrefixes{
        "openai/", "anthropic/", "google/", "meta-llama/", "mistralai/", "deepseek/", "cohere/"};
    return has_prefix(id, kPrefixes);
}

// The filters run after the verdict, so a valid key stays valid even when no model is left. An
// unknown provider fails without a request.
ApiKeyValidation validate_api_key(const std::string& provider, const std::string& api_key, const Settings& s) {
    ApiKeyValidation out;
    if (provider == "openai") {
        out = run_check({s.openai_api + "/v1/models", {{"authorization", "Bearer " + api_key}}, "data", true, "id"},
                        s);
        std::erase_if(out.models, [](const std::string& id) { return !is_chat_model(id); });
    } else if (provider == "anthropic") {
        out = run_check({s.anthropic_api + "/v1/models?limit=1000",
                         {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}},
                         "data",
                         true,
                         "id"},
                        s);
    } else if (provider == "google") {
        // The key travels in a header, so no address holding it exists.
        out = run_check({s.gemini_api + "/v1/models?pageSize=1000", {{"x-goog-api-key", api_key}}, "models", false,
                         "name"},
                        s);
        // Strips the resource prefix from the names: "models/gemini-pro" becomes "gemini-pro".
        for (auto& name : out.models) name = remove_all(std::move(name), "models/");
    } else if (provider == "openrouter") {
        out = run_check({s.openrouter_api + "/api/v1/models", {{"authorization", "Bearer " + api_key}}, "data", true,
                         "id"},
                        s);
        // Ids here start with the maker's name, so "openai/gpt-4o" is kept by its "openai/" part.
        std::erase_if(out.models, [](const std::string& id) { return !is_openrouter_chat_model(id); });
    } else {
        out = failed(fmt::format(fmt::runtime(msg::kUnknownProvider), provider));
    }
    return out;
}

}  // namespace vantorel::provider_api
