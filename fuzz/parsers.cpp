// The parser targets: text that comes from other programs, files or the page.
#include "fuzz/targets.hpp"

#include "agents/parse.hpp"
#include "assets/frontend_assets.hpp"
#include "bridge/reply_pieces.hpp"
#include "files/ignore.hpp"
#include "git/changes.hpp"
#include "git/history.hpp"
#include "hooks/listener.hpp"
#include "util/base64.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantorel::fuzz {

namespace {

// A target can be found by name only if it has a row here; the array's size follows from the rows.
// The table lasts for the whole run, so the span from targets() and the pointer from find_target()
// stay valid without anyone owning them.
constexpr std::array kTargets = {
    Target{"strict_json", &strict_json},
    Target{"base64", &base64},
    Target{"agent_output", &agent_output},
    Target{"git_porcelain", &git_porcelain},
    Target{"git_log", &git_log},
    Target{"hook_lines", &hook_lines},
    Target{"asset_path", &asset_path},
    Target{"commands", &commands},
    Target{"gitignore", &gitignore},
    Target{"reply_pieces", &reply_pieces},
};

// Reads every member under the names a reader might ask for, recursing into
// objects and arrays so nested readers run too.
void read_all(const util::Json& value, int depth) {
    // Bounds the recursion: the top value is depth 0, and anything nested below depth 64 is left
    // unread.
    if (depth > 64) return;
    if (value.is_array()) {
        for (const auto& item : value) read_all(item, depth + 1);
        return;
    }
    if (!value.is_object()) return;
    // Each member is asked for as each kind in turn, whatever kind it really has, so the reader's
    // mismatch paths run as well as its matching ones.
    util::strict_json::ObjectReader reader(value);
    for (const auto& [key, member] : value.items()) {
        (void)reader.string(key);
        (void)reader.boolean(key);
        (void)reader.integer(key);
        (void)reader.unsigned_integer(key);
        (void)reader.number(key);
        if (const auto* nested = reader.object(key)) read_all(*nested, depth + 1);
        if (const auto* list = reader.array(key)) read_all(*list, depth + 1);
    }
    (void)reader.usable();
}

}  // namespace

std::span<const Target> targets() { return kTargets; }

// Gives null for an unknown name, which the caller must check before running the target.
const Target* find_target(std::string_view name) {
    for (const auto& t : kTargets)
        if (t.name == name) return &t;
    return nullptr;
}

void broken(const std::string& what) {
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}

void strict_json(std::string_view input) {
    auto doc = util::strict_json::parse(input);
    // Refusing the input is a valid outcome; the promises below bind only text the parser
    // accepted.
    if (!doc) return;
    if (!util::is_valid_utf8(input)) broken("strict_json accepted invalid UTF-8");
    read_all(*doc, 0);
}

void base64(std::string_view input) {
    for (auto decode : {&util::base64_decode, &util::base64url_decode}) {
        if (auto bytes = decode(input)) (void)bytes->size();
    }
    // Any bytes at all, not just text, must survive encoding and then decoding, so the raw input
    // serves as the data here.
    if (util::base64_decode(util::base64_encode(input)) != std::string(input)) broken("base64 round trip");
    if (util::base64url_decode(util::base64url_encode(input)) != std::string(input)) broken("base64url round trip");
    // A URL-safe text that decodes is the one encoding of what it decodes to.
    if (auto bytes = util::base64url_decode(input)) {
        // For example, "QQ" stands for the single byte "A", and "QR" differs from it only in bits
        // that one byte has no room for. A decoder that took "QR" as "A" would be caught, since
        // encoding "A" does not give "QR" back.
        if (util::base64url_encode(*bytes) != input)
            broken("base64url decoded a non-canonical text: \"" + std::string(input) + "\"");
    }
}

// The step runs from 1 to 64: a first byte of 0 gives 1, 63 gives 64, and 64 wraps round to 1. It
// is never 0, so the read loop moves forward, and the byte that sets it is still fed as part of
// the first read.
void agent_output(std::string_view input) {
    // The first byte cuts the input into reads, as a pipe would.
    const std::size_t step = input.empty() ? 1 : (static_cast<unsigned char>(input[0]) % 64) + 1;
    // The same bytes go through the parser under each tool name, one of them unrecognised, with a
    // fresh buffer and tracker so that nothing carries over between tools.
    for (std::string_view tool : {"claude", "codex", "cursor", "opencode", "unknown"}) {
        agents::spawn::LineBuffer lines;
        agents::spawn::ToolCallTracker tracker;
        for (std::size_t at = 0; at < input.size(); at += step) {
            lines.feed(input.substr(at, step), [&](std::string_view line) {
                // A read can end in the middle of a multi-byte character or hold bytes that never
                // were UTF-8; the buffer must still hand on valid text.
                if (!util::is_valid_utf8(line)) broken("line buffer handed on invalid UTF-8");
                (void)agents::spawn::parse_event_type(line, tool, tracker);
            });
        }
        (void)agents::spawn::tool_finish_to_event(tracker.finish_block());
    }
}

// One input goes to all these parsers whatever format each expects. The results are dropped, so a
// failure shows only as a crash or a sanitizer report.
void git_porcelain(std::string_view input) {
    (void)git::changes::parse_porcelain_v2(input);
    (void)git::changes::parse_unmerged(input);
    (void)git::changes::parse_conflict_markers(input);
    (void)git::changes::parse_new_numstat(input);
    (void)git::changes::parse_name_status(input);
    (void)git::changes::parse_rev_list_count(input);
    (void)git::changes::parse_numstat(input);
    (void)git::changes::parse_stash_list(input);
}

void git_log(std::string_view input) {
    (void)git::changes::parse_log_oneline(input);
    auto commits = git::history::parse_log(input);
    // Sorts whatever the parser let through, so the ordering also meets odd or equal commits.
    git::history::sort_newest_first(commits);
    (void)git::history::parse_rfc3339(input);
}

void hook_lines(std::string_view input) {
    // Cut as the listener cuts: at each line feed, a carriage return dropped.
    for (std::size_t start = 0; start <= input.size();) {
        // The loop also runs when start equals the size, so "a\n" gives "a" and then an empty
        // line, and an empty input gives one empty line. Setting nl to the size for the last line
        // puts the next start past the end, which stops the loop.
        std::size_t nl = input.find('\n', start);
        if (nl == std::string_view::npos) nl = input.size();
        auto line = input.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (util::is_valid_utf8(line)) (void)hooks::HookEvent::parse(line);
        start = nl + 1;
    }
}

void asset_path(std::string_view input) {
    // Built on the first input and reused for the later ones.
    static const auto table = assets::embedded_frontend_assets();
    const auto* file = assets::resolve_asset(table, input);
    // Compares addresses, not contents: looking up the resolved file's own path must lead to the
    // same entry. An empty table is exempt, as a file resolved then cannot be one of its entries.
    if (file && !table.files().empty() && table.get(file->path) != file) broken("asset look-up is not stable");
    (void)table.get(input);
    (void)assets::mime_type_for(input);
    (void)assets::brotli_decode(input);
}

void gitignore(std::string_view input) {
    // Before the first NUL: an ignore file; after it: paths, one per line.
    const auto cut = input.find('\0');
    const auto content = input.substr(0, cut);
    // Without a NUL, cut is npos and cut + 1 would wrap to 0, making the whole input serve as
    // paths too; hence the separate case.
    const auto paths = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
    const files::IgnoreFile file(content);
    for (std::size_t start = 0; start < paths.size();) {
        std::size_t nl = paths.find('\n', start);
        if (nl == std::string_view::npos) nl = paths.size();
        const auto path = paths.substr(start, nl - start);
        (void)file.match(path, false);
        (void)file.match(path, true);
        start = nl + 1;
    }
    for (std::size_t start = 0; start < content.size();) {
        std::size_t nl = content.find('\n', start);
        if (nl == std::string_view::npos) nl = content.size();
        const auto line = content.substr(start, nl - start);
        if (const auto pattern = files::parse_pattern(line)) {
            (void)files::wildmatch(pattern->glob, line);
            // A pattern marked literal must match its own text; others need not.
            if (pattern->literal && !files::wildmatch(pattern->glob, pattern->glob))
                broken("a literal pattern does not match itself: \"" + pattern->glob + "\"");
        }
        start = nl + 1;
    }
}

void reply_pieces(std::string_view input) {
    // The piece size comes from the input's length, so every size is tried.
    const auto cut = bridge::split_reply(input, input.size() % 23);
    if (!cut) return;
    std::vector<std::string_view> parts = {cut->path_json, cut->skeleton};
    parts.insert(parts.end(), cut->pieces.begin(), cut->pieces.end());
    // With "[1e999]", for example, the library refuses the whole text, so a part must be refused
    // as well. If it accepts all the parts, the split took in text that was never JSON.
    if (!nlohmann::json::accept(input)) {
        // Only a number too large for the library makes valid text it
        // refuses; the number is then in one of the parts, kept as written.
        for (auto part : parts)
            if (!nlohmann::json::accept(part)) return;
        broken("split_reply cut text that is not JSON");
    }
    nlohmann::json whole = nlohmann::json::parse(cut->skeleton);
    nlohmann::json* at = &whole;
    // Walks from the root to the array that was taken out: a string step names a member, a number
    // an index. at() throws on a missing step, where operator[] could quietly add a member and
    // hide a wrong path.
    for (const auto& step : nlohmann::json::parse(cut->path_json))
        at = step.is_string() ? &at->at(step.get<std::string>()) : &at->at(step.get<std::size_t>());
    if (!at->is_array() || !at->empty()) broken("the path does not lead to an emptied array");
    // Each piece is itself a JSON array. Appending in order matters: "[1,2]" then "[3]" must give
    // 1, 2, 3.
    for (const auto& piece : cut->pieces)
        for (auto& element : nlohmann::json::parse(piece)) at->push_back(std::move(element));
    // Compares parsed values, so spacing and the order of object members make no difference.
    if (whole != nlohmann::json::parse(input)) broken("the pieces do not give the reply back");
}

}  // namespace vantorel::fuzz
