#include "sys/proc.hpp"
#include "sys/process.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantorel::sys {
namespace {

using testing::TempDir;

SpawnOptions own_group(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    o.new_process_group = true;
    return o;
}

std::vector<std::string> record_lines(const std::filesystem::path& dir) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

TEST(RecordedGroups, RecordGrewWithEveryGroupEverStarted) {
    TempDir dir;
    ASSERT_TRUE(record_groups_in(dir.path()));
    auto keeper = spawn(own_group("exec sleep 30"));
    ASSERT_TRUE(keeper);
    const pid_t kept = keeper->pid();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(own_group("exit 0")));

    const auto lines = record_lines(dir.path());
    // The short-lived groups are dropped as the record grows; the live one stays.
    EXPECT_LT(lines.size(), 140u);
    bool found = false;
    for (const auto& l : lines) found = found || l.rfind(std::to_string(kept) + " ", 0) == 0;
    EXPECT_TRUE(found) << "the running group is no longer recorded";

    keeper->signal_group(SIGKILL);
    (void)keeper->wait();
    forget_recorded_groups();
    EXPECT_TRUE(record_lines(dir.path()).empty());
}

}  // namespace
}  // namespace vantorel::sys
