#include "sys/run_record.hpp"

#include "sys/process.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

namespace vantorel::sys {
namespace {

using testing::TempDir;

SpawnOptions own_group_sleeper() {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.new_process_group = true;
    return o;
}

std::set<pid_t> recorded_pids(const std::filesystem::path& file) {
    std::set<pid_t> pids;
    if (auto entries = detail::read_record(file))
        for (const auto& e : *entries) pids.insert(e.pid);
    return pids;
}

struct Started {
    std::vector<Child> children;
    std::set<pid_t> pids;
    void more(int n) {
        for (int i = 0; i < n; ++i) {
            auto c = spawn(own_group_sleeper());
            ASSERT_TRUE(c) << c.error();
            pids.insert(c->pid());
            children.push_back(std::move(*c));
        }
    }
    ~Started() {
        for (auto& c : children) c.signal_group(SIGKILL), (void)c.wait();
    }
};

// Starts add a line to the file as it is; a change of an entry writes it
// whole again; both forms read back as every group started.
TEST(RunRecord, EveryGroupStartedIsInTheFileAcrossAppendsAndRewrites) {
    TempDir dir;
    ASSERT_TRUE(record_groups_in(dir.path()));
    const auto file = dir.path() / run_marker();
    Started started;
    started.more(5);
    EXPECT_EQ(recorded_pids(file), started.pids);

    note_server_stopping(*started.pids.begin());  // no server: nothing changes
    std::filesystem::remove(file);  // gone while we run: written whole at the next start
    started.more(1);
    EXPECT_EQ(recorded_pids(file), started.pids);
    started.more(3);
    EXPECT_EQ(recorded_pids(file), started.pids);
    forget_recorded_groups();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A reader can meet the last line while it is being written: what it
// holds of it is dropped, never read as another group.
TEST(RunRecord, AHalfWrittenLastLineIsNoEntry) {
    TempDir dir;
    const auto file = dir.path() / "run";
    for (const char* part : {"4242", "4242 ", "4242 97", "4242 9731", "4242 9731 ", "4242 9731 to", "4242 9731 ser"}) {
        detail::write_record(file, {{1234, 5678, GroupKind::Tool}, {2345, 6789, GroupKind::Server}});
        {
            std::ofstream out(file, std::ios::app);
            out << part;
        }
        const auto entries = detail::read_record(file);
        ASSERT_TRUE(entries) << part;
        ASSERT_EQ(entries->size(), 2u) << part;
        EXPECT_EQ((*entries)[0].pid, 1234);
        EXPECT_EQ((*entries)[1].kind, GroupKind::Server);
    }
}

}  // namespace
}  // namespace vantorel::sys
