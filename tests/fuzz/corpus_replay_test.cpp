// Every fuzz target over its kept corpus, then over inputs mutated from it:
// the short run of each fuzzer that the ordinary build can do without clang.
#include "fuzz/targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vantorel::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> corpus(std::string_view target) {
    std::vector<std::string> inputs;
    const fs::path folder = fs::path(VANTOREL_FUZZ_CORPUS) / target;
    if (!fs::is_directory(folder)) return inputs;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

// Cut, flipped, spliced and repeated copies of a seed, from a fixed seed.
std::string mutate(const std::string& seed, const std::vector<std::string>& all, std::mt19937& rng) {
    std::string s = seed;
    auto at = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int step = 0, steps = 1 + static_cast<int>(at(4)); step < steps; ++step) {
        switch (at(5)) {
            case 0: if (!s.empty()) s.resize(at(s.size())); break;
            case 1: if (!s.empty()) s[at(s.size())] ^= static_cast<char>(1 << at(8)); break;
            case 2: s.insert(at(s.size() + 1), 1, "\0\n\r\"{}[],:\\\xff\xc3-/."[at(16)]); break;
            case 3: { const auto& other = all[at(all.size())]; s.insert(at(s.size() + 1), other.substr(0, at(other.size() + 1))); break; }
            default: if (s.size() < 4096) s += s; break;
        }
    }
    return s;
}

class FuzzCorpus : public ::testing::TestWithParam<std::string_view> {};

TEST_P(FuzzCorpus, ReplaysTheCorpusAndItsMutations) {
    const auto* target = find_target(GetParam());
    ASSERT_NE(target, nullptr);
    const auto inputs = corpus(target->name);
    ASSERT_FALSE(inputs.empty()) << "no seeds in tests/fuzz/" << target->name;
    for (const auto& input : inputs) target->run(input);
    // Each command call can take a while (a git process); the parsers are quick.
    const int mutations = target->name == "commands" ? 150 : 3000;
    std::mt19937 rng(20261215);
    for (int i = 0; i < mutations; ++i) target->run(mutate(inputs[i % inputs.size()], inputs, rng));
}

std::vector<std::string_view> target_names() {
    std::vector<std::string_view> names;
    for (const auto& t : targets()) names.push_back(t.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(target_names()),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace vantorel::fuzz
