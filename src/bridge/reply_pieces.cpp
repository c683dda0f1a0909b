#include "bridge/reply_pieces.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vantorel::bridge {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
// The way from the root to the array is at most this many steps.
constexpr int kMaxDepth = 16;

// What a byte inside a string asks of the scanner.
enum Class : unsigned char { kPlain, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t {};
    for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = kControl;
    for (int i = 0x80; i < 0x100; ++i) t[static_cast<std::size_t>(i)] = kHigh;
    t['"'] = kQuote;
    t['\\'] = kBackslash;
    return t;
}
constexpr std::array<unsigned char, 256> kClasses = make_classes();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One member of an object (with its key token) or element of an array.
struct Child {
    std::size_t key_begin = 0, key_end = 0;
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
};

// Skips JSON values in a text, validating each as strictly as a conforming
// parser: the grammar, string escapes (paired surrogates) and UTF-8. Nesting
// is kept on a heap stack, so any depth is safe.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : s_(text), d_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    std::size_t space(std::size_t p) const {
        while (p < n_ && is_space(s_[p])) ++p;
        return p;
    }

    // The end of the string token at `p` (a quote), or kNone.
    std::size_t string_end(std::size_t p) const {
        ++p;
        for (;;) {
            p = plain_run_end(p);
            while (p < n_ && kClasses[d_[p]] == kPlain) ++p;
            if (p >= n_) return kNone;
            switch (kClasses[d_[p]]) {
                case kQuote: return p + 1;
                case kBackslash: p = escape_end(p); break;
                case kHigh: p = utf8_end(p); break;
                default: return kNone;
            }
            if (p == kNone) return kNone;
        }
    }

    // The end of the value at `p`, the whole of it validated, or kNone.
    std::size_t value_end(std::size_t p) {
        open_.clear();
        for (;;) {
            // A value starts at p.
            if (p >= n_) return kNone;
            const char c = s_[p];
            if (c == '{' || c == '[') {
                std::size_t q = space(p + 1);
                if (q >= n_) return kNone;
                if (s_[q] != (c == '{' ? '}' : ']')) {
                    open_.push_back(c);
                    p = c == '{' ? member_value(q) : q;
                    continue;
                }
                p = q + 1;
            } else {
                p = scalar_end(p);
                if (p == kNone) return kNone;
            }
            // A value ended at p: close what it ends, or go on to the next.
            for (;;) {
                if (open_.empty()) return p;
                p = space(p);
                if (p >= n_) return kNone;
                const char top = open_.back();
                if (s_[p] == ',') {
                    p = space(p + 1);
                    if (top == '{') p = member_value(p);
                    break;
                }
                if (s_[p] != (top == '{' ? '}' : ']')) return kNone;
                open_.pop_back();
                ++p;
            }
        }
    }

    // The direct children of the container at `p`, each validated whole,
    // into `out`; the end of the container, or kNone.
    std::size_t children(std::size_t p, std::vector<Child>& out) {
        out.clear();
        const bool object = s_[p] == '{';
        const char close = object ? '}' : ']';
        std::size_t q = space(p + 1);
        if (q < n_ && s_[q] == close) return q + 1;
        for (;;) {
            Child child;
            if (object) {
                if (q >= n_ || s_[q] != '"') return kNone;
                child.key_begin = q;
                child.key_end = string_end(q);
                if (child.key_end == kNone) return kNone;
                q = space(child.key_end);
                if (q >= n_ || s_[q] != ':') return kNone;
                q = space(q + 1);
            }
            child.begin = q;
            child.end = value_end(q);
            if (child.end == kNone) return kNone;
            out.push_back(child);
            q = space(child.end);
            if (q >= n_) return kNone;
            if (s_[q] == ',') {
                q = space(q + 1);
            } else if (s_[q] == close) {
                return q + 1;
            } else {
                return kNone;
            }
        }
    }

private:
    // Past the plain bytes at `p`, eight at a time: stops at the word that
    // holds a quote, a backslash, a control byte or a byte above ASCII.
    std::size_t plain_run_end(std::size_t p) const {
        constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        while (n_ - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, d_ + p, 8);
            const std::uint64_t stop = (v & highs) | ((v - 0x20 * ones) & ~v & highs) | zero_byte(v ^ ('"' * ones)) |
                                       zero_byte(v ^ ('\\' * ones));
            if (stop) break;
            p += 8;
        }
        return p;
    }

    // After an object's '{' or ',': the key, the colon, and where the value
    // starts (kNone when any is missing).
    std::size_t member_value(std::size_t p) const {
        if (p == kNone || p >= n_ || s_[p] != '"') return kNone;
        p = string_end(p);
        if (p == kNone) return kNone;
        p = space(p);
        if (p >= n_ || s_[p] != ':') return kNone;
        return space(p + 1);
    }

    std::size_t scalar_end(std::size_t p) const {
        const char c = s_[p];
        if (c == '"') return string_end(p);
        if (c == '-' || is_digit(c)) return number_end(p);
        for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (s_.substr(p, word.size()) == word) return p + word.size();
        }
        return kNone;
    }

    std::size_t number_end(std::size_t p) const {
        if (s_[p] == '-') ++p;
        if (p >= n_ || !is_digit(s_[p])) return kNone;
        if (s_[p] == '0') {
            ++p;
        } else {
            while (p < n_ && is_digit(s_[p])) ++p;
        }
        if (p < n_ && s_[p] == '.') {
            ++p;
            if (p >= n_ || !is_digit(s_[p])) return kNone;
            while (p < n_ && is_digit(s_[p])) ++p;
        }
        if (p < n_ && (s_[p] == 'e' || s_[p] == 'E')) {
            ++p;
            if (p < n_ && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p >= n_ || !is_digit(s_[p])) return kNone;
            while (p < n_ && is_digit(s_[p])) ++p;
        }
        return p;
    }

    // Four hex digits at `p` as a number, or -1.
    long hex4(std::size_t p) const {
        if (p > n_ || n_ - p < 4) return -1;
        long v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int h = hex_digit(s_[p + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    // The end of the escape at `p` (a backslash); a surrogate only as a pair.
    std::size_t escape_end(std::size_t p) const {
        if (p + 1 >= n_) return kNone;
        switch (s_[p + 1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return p + 2;
            case 'u': break;
            default: return kNone;
        }
        const long u = hex4(p + 2);
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return kNone;
        if (u < 0xD800 || u > 0xDBFF) return p + 6;
        if (p + 7 >= n_ || s_[p + 6] != '\\' || s_[p + 7] != 'u') return kNone;
        const long low = hex4(p + 8);
        if (low < 0xDC00 || low > 0xDFFF) return kNone;
        return p + 12;
    }

    // The end of the UTF-8 sequence at `p`: no overlong form, no surrogate,
    // nothing past U+10FFFF.
    std::size_t utf8_end(std::size_t p) const {
        const unsigned char b = d_[p];
        unsigned char lo = 0x80, hi = 0xBF;
        std::size_t len = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            len = 3;
        } else if (b == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (b == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            return kNone;
        }
        if (n_ - p < len || d_[p + 1] < lo || d_[p + 1] > hi) return kNone;
        for (std::size_t i = 2; i < len; ++i) {
            if (d_[p + i] < 0x80 || d_[p + i] > 0xBF) return kNone;
        }
        return p + len;
    }

    std::string_view s_;
    const unsigned char* d_;
    std::size_t n_;
    std::string open_;
};

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t hex4_of(std::string_view s, std::size_t p) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex_digit(s[p + i]));
    return v;
}

// The characters of a string token the scanner validated.
std::string decode_string(std::string_view token) {
    std::string out;
    const std::string_view s = token.substr(1, token.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4_of(s, i + 1);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_of(s, i + 3) - 0xDC00);
                    i += 6;
                }
                append_utf8(out, cp);
                break;
            }
            default: out += e;
        }
    }
    return out;
}

// Whether the key of `kids[chosen]` is written again in the same object,
// escaped alike or not (a parser keeps only one of them).
bool key_repeated(std::string_view text, const std::vector<Child>& kids, std::size_t chosen) {
    const auto token = [&](const Child& c) { return text.substr(c.key_begin, c.key_end - c.key_begin); };
    const std::string_view raw = token(kids[chosen]);
    const bool escaped = raw.find('\\') != std::string_view::npos;
    const std::string wanted = escaped ? decode_string(raw) : std::string(raw.substr(1, raw.size() - 2));
    for (std::size_t i = 0; i < kids.size(); ++i) {
        if (i == chosen) continue;
        const std::string_view other = token(kids[i]);
        if (other.find('\\') == std::string_view::npos) {
            if (other.substr(1, other.size() - 2) == wanted) return true;
        } else if (decode_string(other) == wanted) {
            return true;
        }
    }
    return false;
}

std::size_t largest(const std::vector<Child>& kids) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < kids.size(); ++i) {
        if (kids[i].size() > kids[best].size()) best = i;
    }
    return best;
}

// The elements in runs: a run ends once its piece text reaches
// `piece_bytes`; an element that fills a piece alone is a run of its own.
std::vector<std::string> cut(std::string_view text, const std::vector<Child>& elements, std::size_t piece_bytes) {
    std::vector<std::string> pieces;
    const auto emit = [&](std::size_t first, std::size_t last) {
        const std::size_t b = elements[first].begin, e = elements[last].end;
        std::string piece;
        piece.reserve(e - b + 2);
        piece += '[';
        piece.append(text.substr(b, e - b));
        piece += ']';
        pieces.push_back(std::move(piece));
    };
    std::size_t first = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > first && elements[i].size() + 2 >= piece_bytes) {
            emit(first, i - 1);
            first = i;
        }
        if (elements[i].end - elements[first].begin + 2 >= piece_bytes) {
            emit(first, i);
            first = i + 1;
        }
    }
    if (first < elements.size()) emit(first, elements.size() - 1);
    return pieces;
}

}  // namespace

std::optional<ReplyPieces> split_reply(std::string_view reply_json, std::size_t piece_bytes) {
    Scanner scan(reply_json);
    std::size_t at = scan.space(0);
    std::string path = "[";
    std::vector<Child> kids;
    for (int depth = 0;; ++depth) {
        if (at >= reply_json.size() || (reply_json[at] != '{' && reply_json[at] != '[')) return std::nullopt;
        const bool object = reply_json[at] == '{';
        // The root's scan validates the whole text; deeper ones look again
        // at what it validated, to find their own children.
        const std::size_t end = scan.children(at, kids);
        if (end == kNone) return std::nullopt;
        if (depth == 0 && scan.space(end) != reply_json.size()) return std::nullopt;
        const std::size_t size = end - at;
        const std::size_t big = largest(kids);
        if (object || (!kids.empty() && kids[big].size() > size / 2)) {
            if (kids.empty() || depth == kMaxDepth) return std::nullopt;
            if (object && key_repeated(reply_json, kids, big)) return std::nullopt;
            if (depth > 0) path += ',';
            if (object) {
                path.append(reply_json.substr(kids[big].key_begin, kids[big].key_end - kids[big].key_begin));
            } else {
                path += std::to_string(big);
            }
            at = kids[big].begin;
            continue;
        }
        if (size / 2 < piece_bytes) return std::nullopt;
        ReplyPieces out;
        path += ']';
        out.path_json = std::move(path);
        out.skeleton.reserve(reply_json.size() - size + 2);
        out.skeleton.append(reply_json.substr(0, at + 1));
        out.skeleton.append(reply_json.substr(end - 1));
        out.pieces = cut(reply_json, kids, piece_bytes);
        return out;
    }
}

}  // namespace vantorel::bridge
