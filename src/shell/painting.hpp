#pragma once
// How WebKit paints the page. Its GPU painting runs on Mesa's software
// rasteriser where the machine has no GPU to render with, and there it
// holds some 30 MB more in the web process (the rasteriser's textures and
// compiled shaders) than Skia's own CPU painting of the same page, which is
// no slower. A machine with a render node keeps WebKit's choice.
#include <filesystem>

namespace vantorel::shell {

// What WebKit reads in the web process to paint with the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when `dri` (the DRM device folder, /dev/dri) holds no render node
// (renderD*): no GPU can render for the page, so the CPU paints it.
bool paint_on_cpu(const std::filesystem::path& dri);

}  // namespace vantorel::shell
