#pragma once
// What the parts of the change picture share: small readers of git's
// fields and the bounded runner of concurrent jobs. Internal to git/.
#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the change picture's longer operations (a known false
// positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::changes {

inline FileStatus status_from_letter(char c) {
    switch (c) {
        case 'A': return FileStatus::Added;
        case 'D': return FileStatus::Deleted;
        case 'R': return FileStatus::Renamed;
        case '?': return FileStatus::Untracked;
        default: return FileStatus::Modified;
    }
}

// Splits at each space into at most `max` fields, the last keeping the rest.
inline std::vector<std::string_view> split_fields(std::string_view s, size_t max) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < max) {
        auto sp = s.find(' ');
        if (sp == s.npos) break;
        out.push_back(s.substr(0, sp));
        s.remove_prefix(sp + 1);
    }
    out.push_back(s);
    return out;
}

inline std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// git's "-<TAB>-" of a numstat line: no lines counted, a binary file.
inline bool counted_binary(std::string_view counts) { return counts == "-\t-"; }

inline bool renames(std::string_view status) {
    return !status.empty() && (status.front() == 'R' || status.front() == 'C');
}

// A run that only reads and must not take the index lock an agent's own
// commit may need at the same moment.
inline std::vector<std::string> read_only(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-optional-locks");
    return args;
}

// Jobs pulled one at a time by a few workers on one strand: the git runs
// overlap, the bookkeeping does not.
struct Jobs {
    size_t next = 0;
    size_t count = 0;
    std::function<boost::asio::awaitable<void>(size_t)> work;
};

// Runs every job, at most `width` at a time (0: as many as there are
// cores). Named awaitables only: GCC 12 destroys a temporary inside a
// co_await expression twice.
boost::asio::awaitable<void> run_bounded(Jobs& jobs, size_t width = 0);

// Each of `runs` at once; their outcomes in their order.
boost::asio::awaitable<std::vector<GitOutcome>> run_together(GitRunner& git, const std::string& cwd,
                                                             std::vector<std::vector<std::string>> runs);

}  // namespace vantorel::git::changes
