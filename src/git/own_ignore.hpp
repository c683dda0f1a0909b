#pragma once
// The block the application appends to a checkout's .gitignore, as the
// merge and the updates of the checkout find it, put it aside and back.
#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::git::merge {

inline constexpr std::string_view kIgnoreFile = ".gitignore";

// How a checkout's .gitignore stands to the block we append to it.
enum class OwnEntry {
    None,       // it is the user's, or there is none
    Untracked,  // a file of exactly our block that git does not track
    Appended,   // the index's file with our block after it
};

std::string ignore_path(const std::string& checkout);

// A regular file's bytes (a link is not followed), at most `cap` of them.
std::optional<std::string> read_regular(const std::string& path, size_t cap);

boost::asio::awaitable<OwnEntry> own_entry(GitRunner& git, const std::string& checkout);

// Our entry taken out of the checkout for git to update its files, and put
// back afterwards in whatever .gitignore the checkout then has.
class OwnEntryAside {
public:
    OwnEntryAside(std::string checkout, OwnEntry entry);
    OwnEntryAside(const OwnEntryAside&) = delete;
    OwnEntryAside& operator=(const OwnEntryAside&) = delete;
    ~OwnEntryAside();

    // Our block at the end of `file` unless it lists the folder already (a
    // file the update brought may); no regular file there is not ours to
    // write to.
    static void put_back(const std::string& file);

private:
    std::string file_;
    OwnEntry entry_;
    bool aside_ = false;
};

}  // namespace vantorel::git::merge
