#include "files/search.hpp"

#include "files/messages.hpp"
#include "files/walk.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <memory>

namespace vantorel::files {

namespace {

bool is_ascii(std::string_view s) { return util::ascii_prefix(s) == s.size(); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void ascii_lower_into(std::string_view s, std::string& out) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = ascii_lower(s[i]);
}

// Finds an ASCII query in bytes, ignoring ASCII case, without copying them:
// candidates are where the query's first and last bytes both fit, sixteen
// positions at a time, and only those are compared in full.
class AsciiFinder {
public:
    explicit AsciiFinder(std::string_view lower) : needle_(lower) {}

    size_t find(std::string_view hay, size_t from) const {
        const size_t n = needle_.size();
        if (n == 0) return from <= hay.size() ? from : std::string_view::npos;
        if (hay.size() < n) return std::string_view::npos;
        const size_t last = hay.size() - n;  // the last place a match can start
        size_t pos = from;
#ifdef __SSE2__
        const char first_c = needle_.front(), last_c = needle_.back();
        const __m128i first = _mm_set1_epi8(first_c), final = _mm_set1_epi8(last_c);
        // OR-ing 0x20 maps exactly A-Z onto a-z, and nothing else onto a letter.
        const __m128i fold_first = _mm_set1_epi8(is_letter(first_c) ? 0x20 : 0);
        const __m128i fold_final = _mm_set1_epi8(is_letter(last_c) ? 0x20 : 0);
        for (; pos + 16 <= last + 1; pos += 16) {
            const auto* at = reinterpret_cast<const __m128i*>(hay.data() + pos);
            const auto* end = reinterpret_cast<const __m128i*>(hay.data() + pos + n - 1);
            const __m128i a = _mm_or_si128(_mm_loadu_si128(at), fold_first);
            const __m128i b = _mm_or_si128(_mm_loadu_si128(end), fold_final);
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
            while (mask) {
                const size_t at_pos = pos + static_cast<size_t>(__builtin_ctz(mask));
                if (equal_at(hay, at_pos)) return at_pos;
                mask &= mask - 1;
            }
        }
#endif
        for (; pos <= last; ++pos)
            if (equal_at(hay, pos)) return pos;
        return std::string_view::npos;
    }

private:
    static bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

    bool equal_at(std::string_view hay, size_t pos) const {
        for (size_t i = 0; i < needle_.size(); ++i)
            if (ascii_lower(hay[pos + i]) != needle_[i]) return false;
        return true;
    }

    std::string_view needle_;
};

// Characters whose lower case holds an ASCII letter: U+0130 (i and a
// combining dot) and the Kelvin sign (k). Text without them, lower-cased,
// has ASCII bytes exactly where it had them, so an ASCII query matches it
// where an ASCII-case-blind match of the bytes does.
bool lowers_into_ascii(std::string_view utf8) {
    return utf8.find("\xC4\xB0") != std::string_view::npos || utf8.find("\xE2\x84\xAA") != std::string_view::npos;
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
    Search(std::string query, uint64_t limit) : query_(std::move(query)), limit_(limit), finder_(query_) {
        query_ascii_ = is_ascii(query_);
        whole_buffer_ = !query_.empty() && query_ascii_ && query_.find_first_of("\r\n") == std::string::npos;
    }

    // Answers false once the limit is reached.
    // A file that is not valid UTF-8 is passed over.
    bool file(std::string_view rel, std::string_view content) {
        const size_t ascii = util::ascii_prefix(content);
        if (ascii < content.size() && !util::is_valid_utf8(content.substr(ascii))) return true;
        // Lower-cased ASCII stays ASCII: a query that is not cannot be in it.
        if (ascii == content.size() && !query_ascii_) return true;
        if (whole_buffer_ && (ascii == content.size() || !lowers_into_ascii(content.substr(ascii))))
            return whole_file(rel, content);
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

    // The whole file searched at once, in place: an ASCII query without line
    // breaks cannot match across a line's end.
    bool whole_file(std::string_view rel, std::string_view content) {
        uint32_t number = 1;
        size_t line_start = 0;  // start of line `number`
        size_t from = 0;
        for (;;) {
            const size_t hit = finder_.find(content, from);
            if (hit == std::string_view::npos) return true;
            for (const char* nl; (nl = static_cast<const char*>(
                                      std::memchr(content.data() + line_start, '\n', hit - line_start)));) {
                ++number;
                line_start = static_cast<size_t>(nl - content.data()) + 1;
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
    AsciiFinder finder_;
    bool query_ascii_ = true;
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
    // The paths are gathered in one text and sorted as views into it, so
    // each answer string is made once, at its size, in its place.
    std::string all;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and size in `all`
    walk(path, [&](const WalkEntry& e) {
        if (e.rel.rfind(".git/", 0) == 0) return true;
        const std::size_t at = all.size();
        if (util::is_valid_utf8(e.rel)) all.append(e.rel);
        else all.append(util::lossy_utf8(e.rel));
        spans.emplace_back(at, all.size() - at);
        return true;
    });
    const auto view = [&](const std::pair<std::size_t, std::size_t>& s) { return std::string_view(all).substr(s.first, s.second); };
    std::sort(spans.begin(), spans.end(), [&](const auto& a, const auto& b) { return view(a) < view(b); });
    std::vector<std::string> out;
    out.reserve(spans.size());
    for (const auto& s : spans) out.emplace_back(view(s));
    return out;
}

}  // namespace vantorel::files
