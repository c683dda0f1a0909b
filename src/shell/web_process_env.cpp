/*
 * Builds the list of variables as plain name and value pairs and sets nothing itself; applying
 * them is left to the caller.
 */
#include "shell/web_process_env.hpp"

#include "shell/painting.hpp"

namespace vantorel::shell {

std::vector<std::pair<std::string, std::string>> web_process_variables(const std::filesystem::path& dri) {
    std::vector<std::pair<std::string, std::string>> vars{{kCollectorMarkersVariable, kCollectorMarkers}};
    // When painting stays off the CPU the variable is absent from the list, not present as "0".
    if (paint_on_cpu(dri)) vars.emplace_back(kCpuPaintingVariable, "1");
    return vars;
}

}  // namespace vantorel::shell
