#pragma once
// Fuzz entry points: each takes one input and returns normally, or aborts
// when it finds a broken promise (a round trip that does not hold). The same
// functions run under libFuzzer (VANTOREL_FUZZ) and over the kept corpora in
// the ordinary test build.
#include <span>
#include <string>
#include <string_view>

namespace vantorel::fuzz {

struct Target {
    std::string_view name;  // also the corpus folder tests/fuzz/<name>/
    void (*run)(std::string_view input);
};

std::span<const Target> targets();
const Target* find_target(std::string_view name);

// Aborts with `what` on stderr: a fuzzer counts it as a crash.
[[noreturn]] void broken(const std::string& what);

void strict_json(std::string_view input);
void base64(std::string_view input);
void agent_output(std::string_view input);
void git_porcelain(std::string_view input);
void git_log(std::string_view input);
void hook_lines(std::string_view input);
void asset_path(std::string_view input);
void commands(std::string_view input);
void gitignore(std::string_view input);
void reply_pieces(std::string_view input);

}  // namespace vantorel::fuzz
