#pragma once
// Bringing the project checkout to its HEAD after a merge moved the branch
// it has checked out: what the hard reset would replace of the user's, the
// user's copies kept beside the entries it replaces, and the reset itself,
// made only once every such entry was named to the user.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::git::merge {

// What resetting a checkout to its HEAD replaces that is the user's.
struct UpdatePlan {
    // Tracked files the user changed since the commit the checkout was on
    // (staged or not) that the reset gives other content.
    std::vector<std::string> discards;
    // Entries git does not track (files, links, folders) standing where the
    // reset writes: at a path it creates, or on the way to one.
    std::vector<std::string> overwrites;
    // Those of `overwrites` git ignores.
    std::vector<std::string> ignored;
    bool operator==(const UpdatePlan&) const = default;
};

// The user's entry moved aside before the reset, and where it now is.
struct SavedCopy {
    std::string path;
    std::string saved_as;
    bool operator==(const SavedCopy&) const = default;
};

struct CheckoutUpdate {
    bool updated = false;
    std::string message;
    UpdatePlan plan;
    // Entries of the plan the caller did not confirm: none when updated.
    std::vector<std::string> unconfirmed;
    std::vector<SavedCopy> saved;
};
util::Json to_json(const CheckoutUpdate& u);

// The suffix of a kept copy: ".env" is kept as ".env.vantorel-saved", or
// "-2", "-3" … after it when that name is taken.
inline constexpr std::string_view kSavedSuffix = ".vantorel-saved";

// The plan of resetting `checkout` to its HEAD, the user's changes read
// against `since` (the commit the checkout was on before the merge; empty,
// or no ancestor of HEAD: HEAD itself). Reads only.
Task<UpdatePlan> update_plan(GitRunner& git, std::string checkout, std::string since);

// With `confirmed` none: the plan, nothing touched. Otherwise the reset when
// every entry of the plan, read now, is among `confirmed`: each such entry
// that exists is first moved to a free name beside it (a copy of an ignored
// one stays ignored), then the index and files are reset to HEAD. An entry
// not confirmed leaves everything as it is and is answered back.
Task<CheckoutUpdate> update_checkout(GitRunner& git, std::string checkout, std::string since,
                                     std::optional<std::vector<std::string>> confirmed);

// Entries git does not track where a reset of `checkout` to HEAD writes,
// for the reset that asks nothing: it refuses rather than replace them.
Task<std::vector<std::string>> untracked_in_the_way(GitRunner& git, std::string checkout);

boost::asio::awaitable<ipc::Answer> git_update_checkout(ipc::Request req);

}  // namespace vantorel::git::merge
