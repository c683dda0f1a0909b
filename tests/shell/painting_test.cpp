/*
 * Checks which contents of a DRM device folder make paint_on_cpu choose the CPU: by the table, a
 * card alone is not enough to avoid it, while a render node numbered 128 or 129 is, even without a
 * card. The devices are empty files, so their names have to decide.
 */
#include "shell/painting.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::shell {
namespace {

TEST(Painting, TheCpuPaintsWhereNoRenderNodeIs) {
    struct Case {
        const char* what;
        bool folder;
        std::vector<const char*> devices;
        bool cpu;
    };
    const Case cases[] = {
        {"no DRM folder at all (a virtual machine, a test display)", false, {}, true},
        {"an empty DRM folder", true, {}, true},
        {"a display-only card", true, {"card0"}, true},
        {"a GPU's card and render node", true, {"card0", "renderD128"}, false},
        {"a second GPU's render node only", true, {"renderD129"}, false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        // Without this the path given to paint_on_cpu does not exist.
        if (c.folder) dir.make_dir("dri");
        for (const char* device : c.devices) dir.write_file(std::filesystem::path("dri") / device, "");
        EXPECT_EQ(paint_on_cpu(dir / "dri"), c.cpu) << c.what;
    }
}

}  // namespace
}  // namespace vantorel::shell
