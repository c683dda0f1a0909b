#pragma once
// The updater: the manifest from the configured HTTPS endpoint, trusted
// only once its minisign signature (the file "<endpoint>.sig") verifies
// against the configured key; a download is kept only when its own
// signature from the manifest verifies. This installation cannot replace
// itself, so installing is refused.
#include "ipc/request.hpp"
#include "plugins/minisign.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace vantorel::plugins::updater {

struct Fetched {
    long status = 0;
    std::string body;
};
// One HTTPS GET with a reply cap.
using Fetch = std::function<util::Expected<Fetched>(const std::string& url, size_t cap)>;
Fetch https_fetch();

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};
Settings settings_from(const util::Json& updater_config);

struct Update {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

// "linux-x86_64" and the like.
std::string platform_key();
// Semantic versions compared by major.minor.patch (a leading "v" allowed).
bool newer(std::string_view candidate, std::string_view current);

class Updater {
public:
    Updater(Settings settings, std::string current_version, Fetch fetch)
        : settings_(std::move(settings)), current_(std::move(current_version)), fetch_(std::move(fetch)) {}

    // nullopt when no newer version is offered.
    util::Expected<std::optional<Update>> check();
    // The verified payload of the update found by the last check.
    util::Expected<std::string> download();

private:
    util::Expected<std::string> get(const std::string& url, size_t cap);

    Settings settings_;
    std::string current_;
    Fetch fetch_;
    std::mutex mu_;
    std::optional<Update> pending_;
};

struct UpdaterState {
    static constexpr const char* kStateName = "vantorel::plugins::updater::UpdaterState";
    std::shared_ptr<Updater> updater;
};

boost::asio::awaitable<ipc::Answer> check(ipc::Request req);
boost::asio::awaitable<ipc::Answer> download(ipc::Request req);
ipc::Answer install(ipc::Request& req);

}  // namespace vantorel::plugins::updater
