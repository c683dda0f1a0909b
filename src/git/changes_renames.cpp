// The renamed and copied entries of the status listing.
#include "git/changes.hpp"
#include "git/changes_common.hpp"

namespace vantorel::git::changes {

std::vector<std::pair<std::string, std::string>> parse_renames(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> renames;
    auto records = split_nul(text);
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (!records[i].starts_with("2 ")) continue;
        auto f = split_fields(records[i], 10);
        if (f.size() == 10) renames.emplace_back(std::string(f.back()), std::string(records[i + 1]));
        ++i;
    }
    return renames;
}

std::vector<std::string> parse_unchanged_renames(std::string_view text) {
    std::vector<std::string> paths;
    auto records = split_nul(text);
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (!records[i].starts_with("2 ")) continue;
        auto f = split_fields(records[i], 10);
        // The blob at the earlier path in HEAD and the one staged at the new
        // path: equal, only the name changed. git's score of 100 is
        // similarity, which reordered lines still reach.
        const bool staged_rename = f.size() == 10 && !f[1].empty() && renames(f[1].substr(0, 1));
        if (staged_rename && f[6] == f[7]) paths.emplace_back(f.back());
        ++i;
    }
    return paths;
}

}  // namespace vantorel::git::changes
