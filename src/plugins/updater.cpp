/*
 * Finds updates through signed manifests and downloads the payload they name, without installing
 * it. check goes through the configured endpoints, verifies the first manifest it can fetch, and
 * keeps a newer version's address and signature in pending_; download then fetches and verifies
 * that payload, so a successful check has to come first. Both block on the network, so the request
 * handlers run them on detached threads, and mu_ guards pending_ between them.
 */
#include "plugins/updater.hpp"

#include "plugins/desktop.hpp"
#include "plugins/messages.hpp"
#include "net/http.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <charconv>
#include <thread>

namespace vantorel::plugins::updater {

namespace {

// Each cap goes to the fetch as its reply limit. Replies are held in memory whole, so the
// payload's 512 MiB also bounds what one download may occupy.
constexpr size_t kManifestCap = 1024 * 1024;
constexpr size_t kSignatureCap = 16 * 1024;
constexpr size_t kPayloadCap = 512 * 1024 * 1024;

// Parts that are missing or unreadable stay 0: "v1.4" gives {1, 4, 0}. Reading stops after the
// third number, so "1.2.3-beta" gives {1, 2, 3} and ranks equal to "1.2.3".
std::array<long, 3> parts(std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    std::array<long, 3> out{0, 0, 0};
    for (size_t i = 0; i < 3 && !v.empty(); ++i) {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out[i]);
        // On failure, overflow included, from_chars leaves its output alone, so this part keeps
        // its 0.
        if (ec != std::errc()) break;
        v.remove_prefix(static_cast<size_t>(p - v.data()));
        if (!v.starts_with('.')) break;
        v.remove_prefix(1);
    }
    return out;
}

// An absent field and one of another type both read as empty, which callers treat as not given.
std::string text_field(const util::Json& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The real client fetches over HTTPS only; tests hand in their own Fetch.
Fetch https_fetch() {
    return [](const std::string& url, size_t cap) -> util::Expected<Fetched> {
        net::Request request;
        request.url = url;
        request.limit = std::chrono::seconds(120);
        request.reply_cap = cap;
        request.max_redirects = 5;
        VANTOREL_TRY(r, net::Client().send(request));
        // A body that failed partway makes the whole fetch fail, even though a status has arrived.
        if (r.body_error) return util::err(*r.body_error);
        return Fetched{r.status, std::move(r.body)};
    };
}

Settings settings_from(const util::Json& config) {
    Settings s;
    if (auto e = config.find("endpoints"); e != config.end() && e->is_array())
        for (const auto& url : *e)
            if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
    s.pubkey = text_field(config, "pubkey");
    return s;
}

std::string platform_key() {
    // Zeroed first, so the machine name is an empty string if uname fails, and the key is then
    // just "linux-".
    struct utsname u {};
    ::uname(&u);
    std::string m = u.machine;
    if (m == "arm64") m = "aarch64";
    return "linux-" + m;
}

// Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.9 because 10 > 9 in
// the second place. Equal versions are not newer.
bool newer(std::string_view candidate, std::string_view current) { return parts(candidate) > parts(current); }

// Every fetch of this class passes through here, so the payload address taken from a manifest
// meets the same scheme check as a configured endpoint. Only status 200 counts as success.
util::Expected<std::string> Updater::get(const std::string& url, size_t cap) {
    if (!url.starts_with("https://")) return util::err(fmt::format(msg::kUpdaterNotHttps, url));
    auto r = fetch_(url, cap);
    if (!r) return util::err(fmt::format(msg::kUpdaterFetch, url, r.error()));
    if (r->status != 200) return util::err(fmt::format(msg::kUpdaterStatus, url, r->status));
    return std::move(r->body);
}

util::Expected<std::optional<Update>> Updater::check() {
    if (settings_.pubkey.empty()) return util::err(msg::kUpdaterNoKey);
    auto key = minisign::parse_public_key(settings_.pubkey);
    if (!key) return util::err(fmt::format(msg::kUpdaterBadSignature, key.error()));
    // Returned as it stands when the endpoint list is empty; otherwise the last failed fetch
    // replaces it.
    std::string last_error = "no update endpoint is configured";
    for (const auto& endpoint : settings_.endpoints) {
        auto manifest = get(endpoint, kManifestCap);
        // Only a manifest that cannot be fetched moves on to the next endpoint. Once one arrives,
        // a missing or wrong signature or a malformed manifest ends the check with an error.
        if (!manifest) {
            last_error = manifest.error();
            continue;
        }
        VANTOREL_TRY(signature, get(endpoint + ".sig", kSignatureCap));
        // Nothing of the manifest is read before this passes.
        auto verified = minisign::verify(*key, signature, *manifest);
        if (!verified) return util::err(fmt::format(msg::kUpdaterBadSignature, verified.error()));
        auto json = util::parse_outside(*manifest);
        if (json.is_discarded() || !json.is_object())
            return util::err(fmt::format(msg::kUpdaterBadManifest, "not a JSON object"));
        Update u;
        u.version = text_field(json, "version");
        u.current_version = current_;
        u.notes = text_field(json, "notes");
        u.date = text_field(json, "pub_date");
        if (u.version.empty()) return util::err(fmt::format(msg::kUpdaterBadManifest, "no version"));
        std::lock_guard lock(mu_);
        // Cleared before the versions are compared, so download cannot use an older find after
        // this check offers nothing. A check that fails before this point leaves the earlier find
        // in place.
        pending_.reset();
        if (!newer(u.version, current_)) return std::optional<Update>{};
        auto platforms = json.find("platforms");
        const auto pk = platform_key();
        if (platforms == json.end() || !platforms->is_object() || !platforms->contains(pk))
            return util::err(fmt::format(msg::kUpdaterNoPlatform, pk));
        const auto& entry = platforms->at(pk);
        u.url = text_field(entry, "url");
        u.signature = text_field(entry, "signature");
        if (u.url.empty() || u.signature.empty())
            return util::err(fmt::format(msg::kUpdaterBadManifest, "the download has no address or signature"));
        pending_ = u;
        return std::optional<Update>(std::move(u));
    }
    return util::err(last_error);
}

util::Expected<std::string> Updater::download() {
    std::optional<Update> u;
    {
        // Copied under the lock and used outside it, so a long download does not hold up a check.
        std::lock_guard lock(mu_);
        u = pending_;
    }
    if (!u) return util::err(msg::kUpdaterNoCheck);
    VANTOREL_TRY(key, minisign::parse_public_key(settings_.pubkey));
    VANTOREL_TRY(payload, get(u->url, kPayloadCap));
    auto verified = minisign::verify(key, u->signature, payload);
    if (!verified) return util::err(fmt::format(msg::kUpdaterBadSignature, verified.error()));
    return payload;
}

// ---- commands ---------------------------------------------------------------

namespace {

// The blocking request on a thread of its own, so no executor thread waits
// on the network.
template <class Body>
boost::asio::awaitable<ipc::Answer> off_thread(Body body) {
    // The thread is detached and nothing joins it, so the body must own all it uses; the handlers
    // below capture the updater's shared pointer by value for that.
    auto op = await_desktop([body = std::move(body)](Done done) mutable {
        std::thread([body = std::move(body), done = std::move(done)]() mutable { done(body()); }).detach();
    });
    co_return co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<ipc::Answer> check(ipc::Request req) {
    VANTOREL_CO_TRY(state, req.state<UpdaterState>("updater"));
    auto updater = state->updater;
    auto op = off_thread([updater]() -> util::Expected<util::Json> {
        VANTOREL_TRY(found, updater->check());
        if (!found) return util::Json(nullptr);
        // The address and signature are left out of the answer; download takes them from pending_.
        return util::Json{{"version", found->version},
                          {"currentVersion", found->current_version},
                          {"body", found->notes},
                          {"date", found->date}};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<ipc::Answer> download(ipc::Request req) {
    VANTOREL_CO_TRY(state, req.state<UpdaterState>("updater"));
    auto updater = state->updater;
    auto op = off_thread([updater]() -> util::Expected<util::Json> {
        VANTOREL_TRY(payload, updater->download());
        // The payload itself is dropped here; the caller learns only that it verified and its size
        // in bytes.
        return util::Json{{"verified", true}, {"size", payload.size()}};
    });
    co_return co_await std::move(op);
}

ipc::Answer install(ipc::Request&) { return util::err(msg::kUpdaterInstall); }

}  // namespace vantorel::plugins::updater
