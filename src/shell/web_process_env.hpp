#pragma once
// What WebKit's web processes are started with, set in our own environment
// before any of them starts and kept out of every child's
// (sys::set_for_own_processes), never over a value the user set.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::shell {

// The page's script engine marks with one thread per core in every
// collection, however small its heap. The program's page holds a few MB: on
// eight cores the woken helpers cost four times the marking itself, and
// their exit ten seconds later as much again, the most of what the idle
// program spent after its start. Two markers keep the marking parallel for a
// larger page (a preview of the user's own).
inline constexpr const char* kCollectorMarkersVariable = "JSC_numberOfGCMarkers";
inline constexpr const char* kCollectorMarkers = "2";

// The variables for the web processes on this machine; `dri` is the DRM
// device folder (/dev/dri).
std::vector<std::pair<std::string, std::string>> web_process_variables(const std::filesystem::path& dri);

}  // namespace vantorel::shell
