// How soon "worktree-changed" follows a change on disk, beside the floor
// of the same write in the same run: a bare inotify watch on the folder
// written, plus the watch's settle time (what no change can be told
// sooner than). Rows:
//   rescan at the total  a new folder in a worktree while all watches are
//                        taken, then a file in one of its old folders
//   beyond the total     one file written in each of 20 worktrees of 2,551
//                        folders at once: the slowest told of the 20
//   large .ignore        a new file under a 200,000-line ".ignore", and
//                        that ".ignore" saved anew
// Each prints ours and the floor as median (min-max) over the rounds, and
// the load average beside it; "never" is a change not told in 10 s.
//
//   bench_watch_latency [rounds=5]
#include "files/watch.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"
#include "rounds.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kNever = 10s;

class Page : public testing::RecordingSink {
public:
    bool listening(std::string_view event) const override { return event == files::watch::kEvent; }
};

std::size_t told_in(const std::vector<testing::RecordedEvent>& events, const std::string& root) {
    std::size_t n = 0;
    for (const auto& e : events)
        if (e.name == files::watch::kEvent && e.payload.value("path", "") == root) ++n;
    return n;
}

std::size_t told(const Page& page, const std::string& root) { return told_in(page.events(), root); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void make_tree(const fs::path& root, int folders) {
    // Two levels: a hundred folders of folders.
    for (int i = 0; i < folders; ++i)
        fs::create_directories(root / fmt::format("g{:03}", i / 100) / fmt::format("f{:04}", i));
}

// The floor's own watch on one folder: the time from now to its first event.
class RawWatch {
public:
    explicit RawWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO);
    }
    ~RawWatch() { ::close(fd_); }
    RawWatch(const RawWatch&) = delete;
    RawWatch& operator=(const RawWatch&) = delete;
    // Waits for the event in a thread of its own; `ms` is set when it came.
    void start(Clock::time_point from) {
        waiter_ = std::thread([this, from] {
            alignas(inotify_event) char buf[4096];
            if (::read(fd_, buf, sizeof buf) > 0) ms_ = ms_since(from);
        });
    }
    double finish() {
        waiter_.join();
        return ms_;
    }

private:
    int fd_;
    std::thread waiter_;
    double ms_ = -1;
};

struct Row {
    std::string name;
    bench::Samples ours, floor;
    int never = 0;
};

// Writes `file` and measures both sides; ours is told for `root`.
void measure(Row& row, Page& page, const std::string& root, const fs::path& file, bool folder) {
    const std::size_t before = told(page, root);
    RawWatch raw(file.parent_path());
    const auto t = Clock::now();
    raw.start(t);
    if (folder) fs::create_directories(file);
    else std::ofstream(file) << "changed\n";
    const bool came = page.wait_until([&](const auto& events) { return told_in(events, root) > before; }, kNever);
    const double ours = ms_since(t);
    row.floor.add(raw.finish() + files::watch::Timings{}.settle.count());
    if (came) row.ours.add(ours);
    else ++row.never;
    std::this_thread::sleep_for(700ms);  // the settle of what followed
}

void print(const Row& row) {
    std::fflush(stdout);
    fmt::print("{:<34} {:>26} {:>26} {:>6}  load {}\n", row.name, row.ours.text("%.0f"), row.floor.text("%.0f"),
               row.never, bench::load_average());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : bench::rounds(5);
    testing::TempDir dir;
    auto app = std::make_shared<runtime::App>(2);
    auto page = std::make_shared<Page>();
    app->set_event_sink(page);
    fmt::print("{:<34} {:>26} {:>26} {:>6}\n", "row", "ours ms", "floor ms", "never");

    {
        // Five worktrees of 4,000 folders: the total of 16,384 watches is met.
        std::vector<std::string> roots;
        for (int i = 0; i < 5; ++i) {
            const fs::path root = dir.path() / fmt::format("full{}", i);
            make_tree(root, 3999);
            roots.push_back(root.string());
        }
        files::watch::follow(app, roots);
        while (files::watch::followed().size() < roots.size()) std::this_thread::sleep_for(50ms);
        std::fflush(stdout);
        Row made{"rescan at the total: new folder"}, after{"rescan at the total: file after it"};
        for (int r = 0; r < rounds; ++r) {
            const fs::path root = roots[0];
            measure(made, *page, roots[0], root / "g010" / fmt::format("new{}", r), true);
            measure(after, *page, roots[0], root / "g020" / "f2000" / fmt::format("a{}.txt", r), false);
        }
        print(made);
        print(after);
        files::watch::stop();
    }
    {
        std::vector<std::string> roots;
        for (int i = 0; i < 20; ++i) {
            const fs::path root = dir.path() / fmt::format("many{:02}", i);
            make_tree(root, 2550);
            roots.push_back(root.string());
        }
        files::watch::follow(app, roots);
        while (files::watch::followed().size() < roots.size()) std::this_thread::sleep_for(50ms);
        std::fflush(stdout);
        Row slowest{"beyond the total: slowest of 20"};
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::size_t> before;
            for (const auto& root : roots) before.push_back(told(*page, root));
            RawWatch raw(fs::path(roots.back()) / "g020" / "f2000");
            const auto t = Clock::now();
            raw.start(t);
            for (const auto& root : roots)
                std::ofstream(fs::path(root) / "g020" / "f2000" / fmt::format("b{}.txt", r)) << "x\n";
            const bool all = page->wait_until(
                [&](const auto& events) {
                    for (size_t i = 0; i < roots.size(); ++i)
                        if (told_in(events, roots[i]) <= before[i]) return false;
                    return true;
                },
                kNever);
            const double ours = ms_since(t);
            slowest.floor.add(raw.finish() + files::watch::Timings{}.settle.count());
            if (all) slowest.ours.add(ours);
            else ++slowest.never;
            std::this_thread::sleep_for(700ms);
        }
        print(slowest);
        files::watch::stop();
    }
    {
        const fs::path root = dir.path() / "ignoring";
        make_tree(root, 200);
        std::ofstream rules(root / ".ignore");
        for (int i = 0; i < 200000; ++i) rules << fmt::format("generated_{:06}_*.out\n", i);
        rules.close();
        files::watch::follow(app, {root.string()});
        while (files::watch::followed().empty()) std::this_thread::sleep_for(50ms);
        Row ignoring{"large .ignore: new file"}, edited{"large .ignore: the .ignore edited"};
        for (int r = 0; r < rounds; ++r) {
            measure(ignoring, *page, root.string(), root / "g001" / "f0150" / fmt::format("c{}.txt", r), false);
            // Rewritten whole, as an editor saves it: the rules are read again.
            const fs::path saved = root / ".ignore.saving";
            fs::copy_file(root / ".ignore", saved, fs::copy_options::overwrite_existing);
            std::ofstream(saved, std::ios::app) << fmt::format("edited_{}\n", r);
            const std::size_t before = told(*page, root.string());
            RawWatch raw(root);
            const auto t = Clock::now();
            raw.start(t);
            fs::rename(saved, root / ".ignore");
            const bool came = page->wait_until(
                [&](const auto& events) { return told_in(events, root.string()) > before; }, kNever);
            const double ours = ms_since(t);
            edited.floor.add(raw.finish() + files::watch::Timings{}.settle.count());
            if (came) edited.ours.add(ours);
            else ++edited.never;
            std::this_thread::sleep_for(700ms);
        }
        print(ignoring);
        print(edited);
        files::watch::stop();
    }
    return 0;
}
