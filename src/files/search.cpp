#include "files/search.hpp"

#include "files/messages.hpp"
#include "files/walk.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>

namespace vantorel::files {

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

void ascii_lower_into(std::string_view s, std::string& out) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
}

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: the root locale, so no language's special rules.
UCaseMap* case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

void lower_into(std::string_view s, std::string& out) {
    if (is_ascii(s)) return ascii_lower_into(s, out);
    UCaseMap* map = case_map();
    out.resize(s.size() * 3 + 4);
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                               static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) {
            // Not reachable for valid UTF-8; fall back to the bytes themselves.
            out.assign(s);
            return;
        }
        out.resize(static_cast<size_t>(n));
        return;
    }
}

std::string cut(std::string_view line) { return util::truncate_with_ellipsis(line, kMaxMatchText); }

class Search {
public:
    Search(std::string query, uint64_t limit) : query_(std::move(query)), limit_(limit) {
        whole_buffer_ = !query_.empty() && query_.find_first_of("\r\n") == std::string::npos;
    }

    // Answers false once the limit is reached.
    // A file that is not valid UTF-8 is passed over.
    bool file(std::string_view rel, std::string_view content) {
        const bool ascii = is_ascii(content);
        if (ascii && whole_buffer_) return ascii_file(rel, content);
        if (!ascii && !util::is_valid_utf8(content)) return true;
        uint32_t number = 0;
        size_t pos = 0;
        while (pos < content.size()) {
            size_t nl = content.find('\n', pos);
            std::string_view line;
            if (nl == std::string_view::npos) {
                line = content.substr(pos);
                pos = content.size();
            } else {
                line = content.substr(pos, nl - pos);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                pos = nl + 1;
            }
            ++number;
            lower_into(line, scratch_);
            if (scratch_.find(query_) != std::string::npos && !add(rel, number, line)) return false;
        }
        return true;
    }

    std::vector<SearchMatch> take() { return std::move(matches_); }

private:
    bool add(std::string_view rel, uint32_t number, std::string_view line) {
        matches_.push_back(SearchMatch{util::lossy_utf8(rel), number, cut(line)});
        return matches_.size() < limit_ && limit_ != 0;
    }

    // An ASCII file is lower-cased once and searched whole; a query without
    // line breaks cannot match across a line's end.
    bool ascii_file(std::string_view rel, std::string_view content) {
        ascii_lower_into(content, scratch_);
        const std::string_view lower = scratch_;
        uint32_t number = 1;
        size_t line_start = 0;  // start of line `number`
        size_t from = 0;
        for (;;) {
            const size_t hit = lower.find(query_, from);
            if (hit == std::string_view::npos) return true;
            for (size_t nl = content.find('\n', line_start); nl != std::string_view::npos && nl < hit;
                 nl = content.find('\n', line_start)) {
                ++number;
                line_start = nl + 1;
            }
            size_t end = content.find('\n', hit);
            const size_t next = end == std::string_view::npos ? content.size() : end + 1;
            if (end == std::string_view::npos) end = content.size();
            std::string_view line = content.substr(line_start, end - line_start);
            if (end < content.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!add(rel, number, line)) return false;
            ++number;
            line_start = from = next;
            if (next >= content.size()) return true;
        }
    }

    std::string query_;
    uint64_t limit_;
    bool whole_buffer_ = false;
    std::string scratch_;
    std::vector<SearchMatch> matches_;
};

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

util::Json to_json(const SearchMatch& m) {
    util::Json j = util::Json::object();
    j["file"] = m.file;
    j["line"] = m.line;
    j["text"] = m.text;
    return j;
}

util::Json to_json(const std::vector<SearchMatch>& ms) {
    util::Json out = util::Json::array();
    for (const auto& m : ms) out.push_back(to_json(m));
    return out;
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    lower_into(utf8, out);
    return out;
}

bool skipped_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 21> kSkipped{
        "gz", "br", "so", "png", "jpg", "gif", "ico", "svg", "ttf", "eot", "zip",
        "tar", "exe", "dll", "pdf", "jpeg", "webp", "woff", "lock", "woff2", "dylib"};
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    if (ext.size() > 16 || !util::is_valid_utf8(ext)) return false;
    const std::string lower = to_lower(ext);
    return std::find(kSkipped.begin(), kSkipped.end(), lower) != kSkipped.end();
}

util::Expected<std::vector<SearchMatch>> search_in_files(const std::string& path, std::string_view query,
                                                         std::optional<uint64_t> max_results) {
    if (!exists(path)) return util::err(fmt::format(fmt::runtime(msg::kPathMissing), path));
    Search search(to_lower(query), max_results.value_or(kDefaultMaxResults));
    walk(path, [&](const WalkEntry& e) {
        if (skipped_extension(e.name)) return true;
        // The size is looked at before anything is read. Files met inside
        // the walk are never read through a link; the starting path is the
        // caller's and may be one.
        const auto links = e.dirfd == AT_FDCWD ? util::Links::Follow : util::Links::NotLast;
        auto content = util::read_outside_file(e.dirfd, e.name, kMaxSearchedFile, links);
        if (!content) return true;
        return search.file(e.rel, *content);
    });
    return search.take();
}

util::Expected<std::vector<std::string>> list_project_files(const std::string& path) {
    if (!exists(path)) return util::err(fmt::format(fmt::runtime(msg::kProjectPathMissing), path));
    std::vector<std::string> out;
    walk(path, [&](const WalkEntry& e) {
        if (e.rel.rfind(".git/", 0) != 0) out.push_back(util::lossy_utf8(e.rel));
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vantorel::files
