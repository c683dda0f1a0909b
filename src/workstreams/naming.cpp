/*
 * Turns a prompt into a slug by one POST to a language model, and falls back to a random slug at
 * each step that fails. generate_name drives it: it builds the body, sends it, takes the first
 * text out of the reply and reduces that to characters fit for a slug. The options live in one
 * slot behind a mutex and are handed out as copies, so a request under way keeps the limits it
 * began with.
 */
#include "workstreams/naming.hpp"

#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "net/http.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <mutex>

namespace vantorel::workstreams {

namespace {

struct OptionsSlot {
    std::mutex mu;
    NamingOptions current;
};
OptionsSlot& slot() {
    static OptionsSlot s;
    return s;
}

// Works on Unicode properties, not ASCII, so "é" and "½" stay while "_" and "!" go.
bool kept(UChar32 c) {
    if (c == '-') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

NamingOptions naming_options() {
    std::lock_guard lock(slot().mu);
    return slot().current;
}

NamingOptions set_naming_options(NamingOptions o) {
    std::lock_guard lock(slot().mu);
    // The swap leaves the former options in o, so the caller gets them back and can restore them
    // later.
    std::swap(slot().current, o);
    return o;
}

std::string fallback_slug() { return "task-" + util::uuid_v4().substr(0, 8); }

std::string naming_request_body(std::string_view prompt) {
    // The JSON object keeps its keys sorted, which is the order wanted.
    util::Json message = util::Json::object();
    message["content"] = std::string(prompt);
    message["role"] = "user";
    util::Json body = util::Json::object();
    body["max_tokens"] = 20;
    body["messages"] = util::Json::array({message});
    body["model"] = kNamingModel;
    body["system"] = kNamingSystem;
    // The replace handler puts U+FFFD in place of invalid UTF-8 in the prompt; the default handler
    // would throw.
    return body.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::optional<std::string> reply_text(std::string_view body) {
    util::Json j = util::parse_outside(body);
    if (j.is_discarded()) return std::nullopt;
    if (!j.is_object()) return std::string();
    auto content = j.find("content");
    if (content == j.end() || !content->is_array() || content->empty()) return std::string();
    const util::Json& first = (*content)[0];
    if (!first.is_object()) return std::string();
    auto text = first.find("text");
    if (text == first.end() || !text->is_string()) return std::string();
    return text->get<std::string>();
}

// "  Fix Login_Bug! " becomes "fix-loginbug": the ends are trimmed, the inner blank turns into a
// hyphen, "_" and "!" are dropped.
std::string clean_slug(std::string_view text) {
    std::string valid = util::lossy_utf8(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(util::trim_unicode(valid));
    u.toLower(icu::Locale::getRoot());
    icu::UnicodeString out;
    int32_t count = 0;
    // Steps by code point, so a surrogate pair is never split and count measures characters rather
    // than UTF-16 units.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        UChar32 c = u.char32At(i);
        if (c == ' ') c = '-';
        if (!kept(c)) continue;
        if (c == '-' && count == 0) continue;  // no leading hyphen
        out.append(c);
        // The cut comes before trailing hyphens are removed, so a slug cut right after a hyphen
        // ends up shorter than the limit.
        if (++count == static_cast<int32_t>(kMaxSlugLength)) break;
    }
    while (out.length() > 0 && out.charAt(out.length() - 1) == u'-') out.truncate(out.length() - 1);
    std::string slug;
    out.toUTF8String(slug);
    return slug;
}

std::optional<std::string> api_key_from_env() {
    const char* v = std::getenv("ANTHROPIC_API_KEY");
    if (!v || !*v || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string generate_name(std::string_view prompt, const std::optional<std::string>& api_key,
                          const NamingOptions& options) {
    // Without a key the provider can only refuse; the prompt stays here.
    if (!api_key || api_key->empty()) return fallback_slug();
    net::Request post;
    post.method = net::Method::Post;
    post.url = options.base_url + "/v1/messages";
    post.headers = {{"x-api-key", *api_key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    post.body = naming_request_body(prompt);
    post.limit = options.limit;
    post.reply_cap = options.reply_cap;
    auto response = net::Client(net::ClientOptions{options.allow_plain_http}).send(post);
    if (!response || !response->success() || response->body_error) return fallback_slug();
    auto text = reply_text(response->body);
    // Only a body that is not JSON stops here; a missing text arrives as an empty string and falls
    // back through the empty slug below.
    if (!text) return fallback_slug();
    std::string slug = clean_slug(*text);
    return slug.empty() ? fallback_slug() : slug;
}

}  // namespace vantorel::workstreams
