/*
 * Turns the lines of an ignore file into patterns and tells whether a path is ignored, kept or not
 * mentioned. parse_pattern takes the markers off a line and stores them as flags, leaving the bare
 * glob. IgnoreFile::match then goes through the patterns from last to first, with a plain compare
 * for literals and wildmatch for the rest. The wildcard matcher calls itself at each place a star
 * could end, and its abort results stop starts that cannot succeed.
 */
#include "files/ignore.hpp"

#include <cstring>

namespace vantorel::files {

namespace {

// The backslash counts too, as a plain compare would not take the escape away.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

bool class_matches(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// NoMatch lets a star try its next start. AbortAll means that later starts cannot help, either
// because the text ran out or because the glob is malformed. AbortToStarStar means a single star
// met a "/", which a "**" further out may still cross.
enum class M { Match, NoMatch, AbortAll, AbortToStarStar };

// A transcription of git's wildmatch with the pathname flag always on.
M dowild(const unsigned char* p, const unsigned char* pe, const unsigned char* t, const unsigned char* te) {
    const unsigned char* pstart = p;
    // Each continue in the switch comes back to this ++ of both pointers, so a case leaves them on
    // the last byte it used.
    for (; p < pe; ++t, ++p) {
        unsigned char pc = *p;
        // A star may still match nothing, but other pattern bytes need text: "ab" on "a" ends
        // here.
        if (t >= te && pc != '*') return M::AbortAll;
        switch (pc) {
        case '\\':
            if (++p >= pe) return M::NoMatch;  // a trailing backslash matches nothing
            if (*t != *p) return M::NoMatch;
            continue;
        case '?':
            if (*t == '/') return M::NoMatch;
            continue;
        case '*': {
            bool match_slash;
            const unsigned char* prev = p - 1;
            if (p + 1 < pe && p[1] == '*') {
                while (p + 1 < pe && p[1] == '*') ++p;
                const unsigned char* after = p + 1;
                if ((prev < pstart || *prev == '/') &&
                    (after >= pe || *after == '/' || (after + 1 < pe && after[0] == '\\' && after[1] == '/'))) {
                    if (after < pe && *after == '/') {
                        // "**/" may also match nothing
                        if (dowild(after + 1, pe, t, te) == M::Match) return M::Match;
                    }
                    match_slash = true;
                } else {
                    match_slash = false;
                }
            } else {
                match_slash = false;
            }
            ++p;
            if (p >= pe) {
                // A closing "*" takes the rest of the text if no slash is in it: "*" matches "ab"
                // but not "a/b".
                if (!match_slash && std::memchr(t, '/', static_cast<size_t>(te - t))) return M::AbortToStarStar;
                return M::Match;
            }
            if (!match_slash && *p == '/') {
                const void* slash = std::memchr(t, '/', static_cast<size_t>(te - t));
                if (!slash) return M::AbortAll;
                t = static_cast<const unsigned char*>(slash);
                continue;  // the loop's ++ steps past both slashes
            }
            for (;;) {
                if (t >= te) break;
                if (*p != '[' && *p != '?' && *p != '\\' && *p != '*') {
                    // skip ahead to the next place the literal could start
                    while (t < te && (match_slash || *t != '/') && *t != *p) ++t;
                    if (t >= te) break;
                    if (!match_slash && *t == '/' && *p != '/') return M::AbortToStarStar;
                }
                M m = dowild(p, pe, t, te);
                if (m != M::NoMatch) {
                    if (!match_slash || m != M::AbortToStarStar) return m;
                } else if (!match_slash && *t == '/') {
                    return M::AbortToStarStar;
                }
                ++t;
            }
            return M::AbortAll;
        }
        case '[': {
            ++p;
            if (p >= pe) return M::AbortAll;
            bool negated = *p == '!' || *p == '^';
            if (negated) ++p;
            // Zero means there is no character to start a range from, so the "-" in "[-a]" is
            // plain.
            unsigned char prev_ch = 0;
            bool matched = false;
            bool first = true;
            const unsigned char tc = *t;
            for (;; first = false) {
                if (p >= pe) return M::AbortAll;
                unsigned char c = *p;
                // A "]" in first place is a member: "[]a]" matches "]" or "a".
                if (c == ']' && !first) break;
                if (c == '\\') {
                    if (++p >= pe) return M::AbortAll;
                    c = *p;
                    if (tc == c) matched = true;
                } else if (c == '-' && prev_ch && p + 1 < pe && p[1] != ']') {
                    ++p;
                    c = *p;
                    if (c == '\\') {
                        if (++p >= pe) return M::AbortAll;
                        c = *p;
                    }
                    // The low end was already tested as a plain member; here "[a-c]" takes all
                    // from a to c.
                    if (tc <= c && tc >= prev_ch) matched = true;
                    c = 0;  // a range cannot start a range
                } else if (c == '[' && p + 1 < pe && p[1] == ':') {
                    const unsigned char* s = p + 2;
                    const unsigned char* e = s;
                    while (e < pe && *e != ']') ++e;
                    if (e >= pe) return M::AbortAll;
                    if (e - s < 1 || e[-1] != ':') {
                        // not a class after all: a plain "["
                        if (tc == '[') matched = true;
                    } else {
                        std::string_view name(reinterpret_cast<const char*>(s), static_cast<size_t>(e - 1 - s));
                        static constexpr const char* kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                                 "lower", "print", "punct", "space", "upper", "xdigit"};
                        bool known = false;
                        for (const char* n : kNames) known = known || name == n;
                        // An unknown class name makes the whole glob fail.
                        if (!known) return M::AbortAll;
                        if (class_matches(name, tc)) matched = true;
                        // Moves to the closing "]" of the class name; the ++p below then steps
                        // past it.
                        p = e;
                        c = 0;
                    }
                } else if (tc == c) {
                    matched = true;
                }
                prev_ch = c;
                ++p;
            }
            // A slash is refused even by a negated set, so "[!a]" does not match "/".
            if (matched == negated || tc == '/') return M::NoMatch;
            continue;
        }
        default:
            if (*t != pc) return M::NoMatch;
            continue;
        }
    }
    // The pattern is used up, so text left over is a failure: "ab" does not match "abc".
    return t >= te ? M::Match : M::NoMatch;
}

}  // namespace

bool wildmatch(std::string_view glob, std::string_view text) {
    auto p = reinterpret_cast<const unsigned char*>(glob.data());
    auto t = reinterpret_cast<const unsigned char*>(text.data());
    return dowild(p, p + glob.size(), t, t + text.size()) == M::Match;
}

// The order of the steps matters. "!/build/ " loses its space, then "!" (negated), then the last
// "/" (dir_only), is found anchored, loses the first "/" and ends as the literal "build".
std::optional<Pattern> parse_pattern(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') return std::nullopt;
    // Trailing spaces go unless the last one is escaped.
    size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        // An odd number of backslashes means the space itself is escaped and stays; with two, they
        // escape each other and the space goes.
        size_t bs = 0;
        for (size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++bs;
        if (bs % 2 == 1) break;
        --end;
    }
    line = line.substr(0, end);
    Pattern p;
    // In "\!x" the first byte is the backslash, so the line is not negated and the matcher reads a
    // plain "!".
    if (!line.empty() && line[0] == '!') {
        p.negated = true;
        line.remove_prefix(1);
    }
    if (line.empty()) return std::nullopt;
    if (line.size() > 1 && line.back() == '/') {
        p.dir_only = true;
        line.remove_suffix(1);
    } else if (line == "/") {
        return std::nullopt;
    }
    // Tested after the trailing slash is gone and before the leading one goes: "/a" is anchored,
    // "a/" is not.
    p.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    // "//" has nothing left by now.
    if (line.empty()) return std::nullopt;
    p.glob = std::string(line);
    p.literal = !has_wildcard(p.glob);
    return p;
}

IgnoreFile::IgnoreFile(std::string_view content) {
    // git passes over a byte-order mark at the start of an ignore file.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    size_t pos = 0;
    // The last line needs no newline. At the end of the text this reads one empty line, which
    // gives no pattern.
    while (pos <= content.size()) {
        size_t nl = content.find('\n', pos);
        if (nl == content.npos) nl = content.size();
        if (auto p = parse_pattern(content.substr(pos, nl - pos))) patterns_.push_back(std::move(*p));
        pos = nl + 1;
    }
}

// Judges just the path given, not its parents: with "build/" the path "build/x" gives None, so the
// folder must be asked about by itself.
Verdict IgnoreFile::match(std::string_view rel, bool is_dir) const {
    const size_t slash = rel.rfind('/');
    const std::string_view base = slash == rel.npos ? rel : rel.substr(slash + 1);
    // With "*.log" and then "!keep.log", keep.log meets the later pattern first and is kept.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        const Pattern& p = *it;
        if (p.dir_only && !is_dir) continue;
        const std::string_view subject = p.anchored ? rel : base;
        const bool hit = p.literal ? subject == p.glob : wildmatch(p.glob, subject);
        if (hit) return p.negated ? Verdict::Keep : Verdict::Ignore;
    }
    return Verdict::None;
}

}  // namespace vantorel::files
