/*
 * Keeps a list of commit hashes in a text file under the git directory, one per line, oldest
 * first. Adding a hash reads the list back, appends, trims and writes it anew, so lines that are
 * not hashes vanish at the next write. The new text goes to a temporary file renamed over the
 * record, so a reader finds either the old list or the new.
 */
#include "checkpoint/by_hand.hpp"

#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantorel::checkpoint {

namespace {

// 64 hashes of 64 hex digits and their line ends, with room to spare.
constexpr uint64_t kMaxRecord = 64 * 1024;

bool is_hash(std::string_view s) {
    return (s.size() == 40 || s.size() == 64) &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::vector<std::string> made_by_hand(const std::string& git_dir) {
    std::vector<std::string> out;
    auto text = util::read_outside_file_if_present(git_dir + "/" + kByHandRecord, kMaxRecord);
    if (!text || !*text) return out;
    std::string_view rest = **text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // Without a final newline `end` is npos, and substr then takes all that is left.
        std::string_view line = rest.substr(0, end);
        if (is_hash(line)) out.emplace_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
}

util::Expected<void> note_made_by_hand(const std::string& git_dir, const std::string& commit) {
    std::vector<std::string> kept = made_by_hand(git_dir);
    kept.push_back(commit);
    // Drops from the front: one entry over the limit removes just the oldest.
    if (kept.size() > kByHandKept) kept.erase(kept.begin(), kept.end() - kByHandKept);
    std::string text;
    for (const auto& c : kept) text += c + "\n";

    const std::string record = git_dir + "/" + kByHandRecord;
    // Same directory as the record, since rename cannot cross filesystems; mkostemp fills in the
    // X's in place.
    std::string temp = record + ".XXXXXX";
    util::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return util::err(util::os_error_text(errno));
    auto written = util::write_all(fd.get(), text);
    fd.reset();
    if (written && ::rename(temp.c_str(), record.c_str()) == 0) return {};
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    (void)::unlink(temp.c_str());
    if (!written) return written;
    return util::err(util::os_error_text(err));
}

}  // namespace vantorel::checkpoint
