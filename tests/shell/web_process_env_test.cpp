/*
 * Builds the web process variables for a device folder with and without a render node, and checks
 * that the marker variable is in both lists and the CPU painting one only in the list made without
 * a node.
 */
#include "shell/web_process_env.hpp"

#include "shell/painting.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vantorel::shell {
namespace {

TEST(WebProcessEnv, TwoMarkersEverywhereAndCpuPaintingOnlyWithoutARenderNode) {
    for (const bool render_node : {false, true}) {
        testing::TempDir dir;
        dir.make_dir("dri");
        if (render_node) dir.write_file("dri/renderD128", "");
        const auto vars = web_process_variables(dir / "dri");
        const std::map<std::string, std::string> got(vars.begin(), vars.end());
        // The map keeps one entry per name, so a repeated name would leave it smaller than the
        // list.
        EXPECT_EQ(got.size(), vars.size()) << "a variable named twice";
        EXPECT_EQ(got.count(kCollectorMarkersVariable) ? got.at(kCollectorMarkersVariable) : "", "2");
        EXPECT_EQ(got.count(kCpuPaintingVariable) == 1, !render_node) << "render node: " << render_node;
        if (!render_node) {
            EXPECT_EQ(got.at(kCpuPaintingVariable), "1");
        }
    }
}

}  // namespace
}  // namespace vantorel::shell
