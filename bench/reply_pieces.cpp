// A "list_project_files" answer of a large tree (10 MB of reply text by
// default) cut into pieces for the page, beside two floors on the same text
// from the same run:
// - memchr: every quote of the text found with memchr, the least a pass that
//   reads each byte can cost;
// - parse: the whole reply parsed into a document by the JSON library, the
//   one-piece parse the pieces spare the page.
// The three run turn about in interleaved rounds, each first in turn; each
// prints its median (min–max) in milliseconds and its ratio to memchr.
//
//   bench_reply_pieces [entries=133000] [piece_bytes=262144]   BENCH_ROUNDS=9
#include "bridge/reply_pieces.hpp"
#include "rounds.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Paths shaped like a project's: most of them deep in an ignored tree.
std::string answer_of(std::size_t entries) {
    static const char* const folders[] = {"node_modules/@scope/package-", "node_modules/library-", "src/components/",
                                          "target/debug/build/crate-", "docs/guide/"};
    static const char* const files[] = {"/dist/esm/index.d.ts", "/lib/module.js", "/Button.test.tsx",
                                        "/out/generated_bindings.rs", "/chapter-\u00e9t\u00e9.md"};
    std::string text = R"({"ok":true,"value":[)";
    text.reserve(entries * 80);
    for (std::size_t i = 0; i < entries; ++i) {
        if (i) text += ',';
        text += '"';
        text += folders[i % 5];
        text += std::to_string(i / 7);
        text += "/packages/sub-folder-";
        text += std::to_string(i % 97);
        text += files[(i / 5) % 5];
        text += '"';
    }
    text += "]}";
    return text;
}

double milliseconds(const std::function<void()>& fn) {
    const auto t = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 133'000;
    const std::size_t piece_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 262'144;
    const int rounds = bench::rounds(9);
    const std::string text = answer_of(entries);
    std::printf("load average before: %s\n", bench::load_average().c_str());
    std::printf("%zu entries, %.1f MB of reply text, pieces of %zu bytes, %d rounds\n", entries,
                static_cast<double>(text.size()) / 1e6, piece_bytes, rounds);

    std::size_t pieces = 0, quotes = 0, parsed = 0;
    const std::function<void()> sides[] = {
        [&] {
            const auto r = vantorel::bridge::split_reply(text, piece_bytes);
            pieces = r ? r->pieces.size() : 0;
        },
        [&] {
            std::size_t n = 0;
            for (const char* p = text.data(), *end = p + text.size();
                 (p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)))); ++p) {
                ++n;
            }
            quotes = n;
        },
        [&] { parsed = nlohmann::json::parse(text).at("value").size(); },
    };
    bench::Samples samples[3];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            const int side = (round + turn) % 3;
            samples[side].add(milliseconds(sides[side]));
        }
    }
    if (pieces == 0 || parsed != entries || quotes != 2 * entries + 4) {
        std::printf("wrong result: %zu pieces, %zu entries parsed, %zu quotes\n", pieces, parsed, quotes);
        return 1;
    }
    const double floor = samples[1].median();
    std::printf("  split_reply: %s ms  (%zu pieces)  %.1f x memchr\n", samples[0].text("%.2f").c_str(), pieces,
                samples[0].median() / floor);
    std::printf("  memchr:      %s ms\n", samples[1].text("%.2f").c_str());
    std::printf("  parse:       %s ms  %.1f x memchr\n", samples[2].text("%.2f").c_str(), samples[2].median() / floor);
    std::printf("load average after: %s\n", bench::load_average().c_str());
    return 0;
}
