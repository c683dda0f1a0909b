/*
 * Holds one store of answers for the whole process and admits a short hash only after a second
 * reading of the repository's state equals the first.
 */
#include "git/head_hash_cache.hpp"

namespace vantorel::git::head_hash_cache {

namespace {

repo_state::Kept<repo_state::State, std::string>& store() {
    static repo_state::Kept<repo_state::State, std::string> s;
    return s;
}

}  // namespace

std::optional<std::string> find(const repo_state::State& key) { return store().find(key.folder, key); }

boost::asio::awaitable<void> keep(repo_state::State before, std::string shown) {
    // Git abbreviates to 4 digits at the least.
    if (shown.size() < 4 || !before.head.starts_with(shown)) co_return;
    // Git files loose objects under the first two digits of their id, so only that folder matters
    // here.
    auto objects = repo_state::settled_object_folders(before, {before.head.substr(0, 2)});
    if (!objects) co_return;
    auto after = co_await repo_state::read(before.folder);
    if (!after || !(*after == before)) co_return;
    // Copied out first, because `before` itself is moved in the same call.
    std::string folder = before.folder;
    store().keep(std::move(folder), std::move(before), std::move(*objects), std::move(shown));
}

void forget() { store().forget(); }

}  // namespace vantorel::git::head_hash_cache
