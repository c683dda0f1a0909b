#pragma once
// Gitignore patterns: parsing one file's lines and matching paths relative
// to the folder that holds the file, with git's own wildcard rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::files {

enum class Verdict { None, Ignore, Keep };

struct Pattern {
    std::string glob;      // without "!", leading "/" and trailing "/"
    bool negated = false;  // "!": re-includes
    bool dir_only = false; // trailing "/"
    bool anchored = false; // a "/" other than a trailing one: matched against the whole path
    bool literal = false;  // no wildcard and no escape: a plain compare
};

// One line of an ignore file; nullopt for blank lines and comments.
std::optional<Pattern> parse_pattern(std::string_view line);

// git's wildmatch with "/" special: "*", "?" and classes never match it,
// "**" between slashes (or at either end) matches across them.
bool wildmatch(std::string_view glob, std::string_view text);

// The patterns of one ignore file; the last matching one decides.
class IgnoreFile {
public:
    IgnoreFile() = default;
    explicit IgnoreFile(std::string_view content);

    // `rel` is the path relative to the file's folder ("a/b/c").
    Verdict match(std::string_view rel, bool is_dir) const;
    bool empty() const { return patterns_.empty(); }

private:
    std::vector<Pattern> patterns_;
};

}  // namespace vantorel::files
