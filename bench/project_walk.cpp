// "list_project_files" and "search_in_files" over a generated tree of about
// 80,000 files, most of them in an ignored node_modules, beside ripgrep run
// single-threaded on the same tree (git ls-files and grep -r when ripgrep is
// not installed). Each side runs in its own child, so wall time and peak
// memory are its own. The listed file set is checked against the reference.
//
//   bench_project_walk [files=80000] [rounds=3]
#include "files/search.hpp"
#include "fixtures/temp_dir.hpp"
#include "sys/process.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figure {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `fn` in a forked child `rounds` times; the best wall time, the
// largest peak resident size.
template <class F>
Figure measure(int rounds, F fn) {
    Figure best{1e9, 0};
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            fn();
            ::_exit(0);
        }
        int status = 0;
        rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best.seconds = std::min(best.seconds, s);
        best.peak_kib = std::max(best.peak_kib, ru.ru_maxrss);
    }
    return best;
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

void generate(const fs::path& root, size_t files) {
    fs::create_directories(root / ".git");  // a repository for the ignore rules
    std::ofstream(root / ".gitignore") << "node_modules/\n*.log\n";
    const size_t ignored = files * 3 / 4;
    std::string body;
    for (int i = 0; i < 40; ++i) body += fmt::format("line {} of some source text with words in it\n", i);
    for (size_t i = 0; i < files; ++i) {
        fs::path p = i < ignored ? root / fmt::format("node_modules/pkg{:03}/lib/m{:05}.js", i % 500, i)
                                 : root / fmt::format("src/d{:02}/e{:02}/f{:05}.ts", i % 37, i % 11, i);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << body << (i % 7 == 0 ? "the Needle is here\n" : "") << "end\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 80000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    testing::TempDir dir;
    const fs::path root = dir / "tree";
    generate(root, files);
    const std::string r = root.string();
    const char* path_var = std::getenv("PATH");
    const bool have_rg = sys::find_program("rg", path_var ? path_var : "").has_value();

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

    const Figure list = measure(rounds, [&] { (void)files::list_project_files(r); });
    const Figure list_ref = measure(rounds, [&] {
        if (have_rg) run_quiet({"rg", "--files", "-j1", "--max-depth", "8"}, root);
        else run_quiet({"git", "ls-files", "-co", "--exclude-standard"}, root);
    });
    const Figure search = measure(rounds, [&] { (void)files::search_in_files(r, "needle", 1000000); });
    const Figure first200 = measure(rounds, [&] { (void)files::search_in_files(r, "needle", std::nullopt); });
    const Figure search_ref = measure(rounds, [&] {
        if (have_rg) run_quiet({"rg", "-j1", "-F", "-i", "needle"}, root);
        else run_quiet({"grep", "-r", "-F", "-i", "needle", "src"}, root);
    });

    fmt::print("tree: {} files, {} listed; file set {} {}\n", files, listed, same ? "equals" : "DIFFERS FROM",
               have_rg ? "rg --files --max-depth 8" : "git ls-files (rg not installed)");
    const char* lref = have_rg ? "rg --files -j1 --max-depth 8" : "git ls-files -co --exclude-standard";
    const char* sref = have_rg ? "rg -j1 -F -i" : "grep -r -F -i (on src/ only)";
    fmt::print("list:   {:7.3f} s {:7} KiB   reference {:7.3f} s {:7} KiB ({})  ratio {:.2f}\n", list.seconds,
               list.peak_kib, list_ref.seconds, list_ref.peak_kib, lref, list.seconds / list_ref.seconds);
    fmt::print("search: {:7.3f} s {:7} KiB   reference {:7.3f} s {:7} KiB ({})  ratio {:.2f}\n", search.seconds,
               search.peak_kib, search_ref.seconds, search_ref.peak_kib, sref, search.seconds / search_ref.seconds);
    fmt::print("first 200 results: {:.3f} s\n", first200.seconds);
    return same ? 0 : 1;
}
