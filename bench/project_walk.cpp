// "list_project_files" and "search_in_files" over a generated tree, most
// of it in an ignored node_modules, beside ripgrep run single-threaded on the
// same tree with the search's filters (git ls-files and grep -r when ripgrep
// is not installed). Each side runs in its own child, so wall time and peak
// memory are its own; the two run turn about in interleaved rounds, each side
// first every other round, and each prints its median (min–max) and the
// ratio of the medians. The listed file set is checked against the reference.
//
//   bench_project_walk [files=50000] [rounds=7] [kib_per_file=10]
#include "files/search.hpp"
#include "fixtures/temp_dir.hpp"
#include "rounds.hpp"
#include "sys/process.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figure {
    bench::Samples seconds;
    long peak_kib = 0;
};

// Runs `fn` once in a forked child; adds its wall time and peak resident size.
template <class F>
void measure(Figure& into, F fn) {
    std::fflush(stdout);  // or the child writes what is buffered again
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    into.seconds.add(std::chrono::duration<double>(Clock::now() - t0).count());
    into.peak_kib = std::max(into.peak_kib, ru.ru_maxrss);
}

// Ours and the reference turn about, each first every other round.
template <class A, class B>
void interleaved(int rounds, Figure& a, A fa, Figure& b, B fb) {
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            measure(a, fa);
            measure(b, fb);
        } else {
            measure(b, fb);
            measure(a, fa);
        }
    }
}

void run_quiet(const std::vector<std::string>& argv, const fs::path& cwd) {
    ::chdir(cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Files of about `kib` KiB each: lines of source text, one in seven files
// holding the word searched for.
void generate(const fs::path& root, size_t files, size_t kib) {
    fs::create_directories(root / ".git");  // a repository for the ignore rules
    std::ofstream(root / ".gitignore") << "node_modules/\n*.log\n";
    const size_t ignored = files * 3 / 4;
    std::string body;
    for (int i = 0; body.size() < kib * 1024; ++i) body += fmt::format("line {} of some source text with words in it\n", i);
    for (size_t i = 0; i < files; ++i) {
        fs::path p = i < ignored ? root / fmt::format("node_modules/pkg{:03}/lib/m{:05}.js", i % 500, i)
                                 : root / fmt::format("src/d{:02}/e{:02}/f{:05}.ts", i % 37, i % 11, i);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << body << (i % 7 == 0 ? "the Needle is here\n" : "") << "end\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : bench::rounds(7);
    const size_t kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
    testing::TempDir dir;
    const fs::path root = dir / "tree";
    generate(root, files, kib);
    const std::string r = root.string();
    const char* path_var = std::getenv("PATH");
    const bool have_rg = sys::find_program("rg", path_var ? path_var : "").has_value();
    if (!have_rg) fmt::print("rg not installed (Debian package ripgrep): git ls-files and grep -r stand in\n");

    auto ours = files::list_project_files(r);
    const size_t listed = ours ? ours->size() : 0;
    std::string ref_cmd = have_rg ? "cd " + r + " && rg --files --max-depth 8 | LC_ALL=C sort"
                                  : "cd " + r + " && git ls-files -co --exclude-standard 2>/dev/null | grep -v '^\\.' | LC_ALL=C sort";
    std::vector<std::string> ref_list;
    {
        std::istringstream in(capture(ref_cmd));
        for (std::string line; std::getline(in, line);) ref_list.push_back(line);
    }
    const bool same = ours && *ours == ref_list;
    fmt::print("tree: {} files of about {} KiB, {} listed; file set {} {}\n", files, kib, listed,
               same ? "equals" : "DIFFERS FROM", have_rg ? "rg --files --max-depth 8" : "git ls-files");
    fmt::print("load average before: {}\n", bench::load_average());

    Figure list, list_ref, search, search_ref, first200, first200_ref;
    interleaved(
        rounds, list, [&] { (void)files::list_project_files(r); }, list_ref,
        [&] {
            if (have_rg) run_quiet({"rg", "--files", "-j1", "--max-depth", "8"}, root);
            else run_quiet({"git", "ls-files", "-co", "--exclude-standard"}, root);
        });
    // The search's own filters: ignore rules, hidden entries, depth, size.
    const std::vector<std::string> rg_search{"rg", "-j1", "-F", "-i", "--max-depth", "8", "--max-filesize", "1M", "needle"};
    interleaved(
        rounds, search, [&] { (void)files::search_in_files(r, "needle", 1000000); }, search_ref,
        [&] {
            if (have_rg) run_quiet(rg_search, root);
            else run_quiet({"grep", "-r", "-F", "-i", "needle", "src"}, root);
        });
    interleaved(
        rounds, first200, [&] { (void)files::search_in_files(r, "needle", std::nullopt); }, first200_ref,
        [&] {
            if (have_rg) run_quiet({"sh", "-c", "rg -j1 -F -i --max-depth 8 --max-filesize 1M needle | head -200"}, root);
            else run_quiet({"sh", "-c", "grep -r -F -i needle src | head -200"}, root);
        });

    const char* lref = have_rg ? "rg --files -j1 --max-depth 8" : "git ls-files -co --exclude-standard";
    const char* sref = have_rg ? "rg -j1 -F -i --max-depth 8 --max-filesize 1M" : "grep -r -F -i (on src/ only)";
    auto line = [&](const char* what, const Figure& a, const Figure& b, const char* ref, const char* goal) {
        fmt::print("{:<8} ours {} s {} KiB   floor {} s {} KiB ({})   ratio {:.2f}  (goal {})\n", what,
                   a.seconds.text("%.3f"), a.peak_kib, b.seconds.text("%.3f"), b.peak_kib, ref,
                   a.seconds.median() / b.seconds.median(), goal);
    };
    fmt::print("{} rounds, interleaved\n", rounds);
    line("list", list, list_ref, lref, "keep <= 1");
    line("search", search, search_ref, sref, "<= 1.2");
    line("first200", first200, first200_ref, "the same, first 200 lines", "none");
    fmt::print("load average after: {}\n", bench::load_average());
    return same ? 0 : 1;
}
