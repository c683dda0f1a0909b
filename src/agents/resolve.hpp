#pragma once
// The environment an agent tool needs under one of the user's identities,
// read from its stored credentials. Keys and tokens appear only as vault
// placeholders ("__vault__:<ref>"), never as the secret.
#include "runtime/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::db {
class Pool;
}

namespace vantorel::agents::resolve {

struct ResolveResult {
    std::map<std::string, std::string> env;
    std::vector<std::string> warnings;
    util::Json to_json() const;
};

std::string provider_for_cli(std::string_view cli);
std::string env_key_for_provider(std::string_view provider);
std::string config_dir_env_for_cli(std::string_view cli);

// Against one open database.
boost::asio::awaitable<util::Expected<ResolveResult>> resolve_with_pool(db::Pool& pool, std::string identity_id,
                                                                        std::string agent_cli,
                                                                        std::optional<std::string> credential_id);
// Through the SQL plugin's pool of the application database.
boost::asio::awaitable<util::Expected<ResolveResult>> resolve_identity_env(runtime::App& app, std::string identity_id,
                                                                           std::string agent_cli,
                                                                           std::optional<std::string> credential_id);

}  // namespace vantorel::agents::resolve
