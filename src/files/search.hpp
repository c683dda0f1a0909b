#pragma once
// Case-insensitive search through a folder's text files and the sorted file
// list, both over the project walk.
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::files {

inline constexpr uint64_t kDefaultMaxResults = 200;
inline constexpr uint64_t kMaxSearchedFile = 1000000;
inline constexpr size_t kMaxMatchText = 300;

struct SearchMatch {
    std::string file;
    uint32_t line = 0;
    std::string text;
    bool operator==(const SearchMatch&) const = default;
};
util::Json to_json(const SearchMatch& m);
util::Json to_json(const std::vector<SearchMatch>& ms);

// Unicode full lower-casing (final sigma included); ASCII text is mapped
// byte by byte.
std::string to_lower(std::string_view utf8);

// True when the file name's last extension is one the search never reads.
bool skipped_extension(std::string_view name);

util::Expected<std::vector<SearchMatch>> search_in_files(const std::string& path, std::string_view query,
                                                         std::optional<uint64_t> max_results);
util::Expected<std::vector<std::string>> list_project_files(const std::string& path);

}  // namespace vantorel::files
