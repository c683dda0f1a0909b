/*
 * Keeps the outcomes of three git runs and hands them back while the key they were stored under
 * still matches. A caller takes a key with read_key and tries find; on a miss it runs git and
 * gives that earlier key to keep, which reads the key a second time before storing. The entries
 * share one process-wide store, which forget empties.
 */
#include "git/comparison_cache.hpp"

#include "git/changes_common.hpp"
#include "git/refs_on_disk.hpp"

#include <set>

namespace vantorel::git::comparison_cache {

using boost::asio::awaitable;

namespace {

// Larger answers are run every time.
constexpr size_t kLargestAnswer = 8u << 20;

repo_state::Kept<Key, std::vector<GitOutcome>>& store() {
    static repo_state::Kept<Key, std::vector<GitOutcome>> s;
    return s;
}

// The two-digit prefixes of the ids the log shows, whose loose-object
// folders decide how long they are written. Nullopt: a line of another
// shape.
std::optional<std::set<std::string>> shown_prefixes(std::string_view log) {
    std::set<std::string> prefixes;
    for (auto line : split_lines(log)) {
        // "<3fa9" gives "3f"; a single line without the mark and two digits gives up the whole
        // set.
        if (line.size() < 3 || (line.front() != '<' && line.front() != '>')) return std::nullopt;
        prefixes.insert(std::string(line.substr(1, 2)));
    }
    return prefixes;
}

}  // namespace

bool free_of_attributes(std::string_view name_status) {
    bool added = false, deleted = false;
    const auto parts = split_nul(name_status);
    // Statuses and paths alternate, so steps of two land on statuses. A rename carries two paths
    // and would shift the pairs, but the loop has returned by then.
    for (size_t i = 0; i < parts.size(); i += 2) {
        const std::string_view status = parts[i];
        if (status.empty() || changes::renames(status)) return false;
        added = added || status.front() == 'A';
        deleted = deleted || status.front() == 'D';
    }
    return !(added && deleted);
}

awaitable<std::optional<Key>> read_key(std::string folder, std::string branch) {
    if (!refs_on_disk::plain_branch(branch)) co_return std::nullopt;
    auto repo = co_await repo_state::read(std::move(folder));
    if (!repo) co_return std::nullopt;
    auto base = refs_on_disk::branch_id(repo->at, branch, repo->packed_refs());
    if (!base) co_return std::nullopt;
    co_return Key{std::move(*repo), std::move(branch), std::move(*base)};
}

std::optional<std::vector<GitOutcome>> find(const Key& key) { return store().find(key.repo.folder, key); }

awaitable<void> keep(Key before, const std::vector<GitOutcome>& outcomes) {
    if (outcomes.size() != 3) co_return;
    size_t bytes = 0;
    for (const auto& o : outcomes) {
        if (!o || !o->ok()) co_return;
        bytes += o->out.size() + o->err.size();
    }
    if (bytes > kLargestAnswer || !free_of_attributes(outcomes[1]->out)) co_return;
    auto prefixes = shown_prefixes(outcomes[2]->out);
    if (!prefixes) co_return;
    auto objects = repo_state::settled_object_folders(before.repo, *prefixes);
    if (!objects) co_return;
    // A branch or HEAD that moved while git ran makes the keys differ, and answers that may mix
    // both states are dropped.
    auto after = co_await read_key(before.repo.folder, before.branch);
    if (!after || !(*after == before)) co_return;
    // Copied first, because `before` is moved from in the same call and the order of argument
    // evaluation is not fixed.
    std::string folder = before.repo.folder;
    store().keep(std::move(folder), std::move(before), std::move(*objects), outcomes);
}

void forget() { store().forget(); }

}  // namespace vantorel::git::comparison_cache
