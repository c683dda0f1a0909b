#include "shell/painting.hpp"

#include <string_view>
#include <system_error>

namespace vantorel::shell {

bool paint_on_cpu(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        // A display-only card (cardN without renderDN, as simpledrm) renders nothing.
        if (std::string_view(it->path().filename().native()).starts_with("renderD")) return false;
    }
    return true;
}

}  // namespace vantorel::shell
