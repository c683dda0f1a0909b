#include "shell/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace vantorel::shell {

Size fit_default_size(Size wanted, Size minimum, Size work_area) {
    auto fit = [](int want, int least, int room) {
        if (room <= 0) return std::max(want, least);
        return std::max(std::min(want, room), least);
    };
    return {fit(wanted.width, minimum.width, work_area.width),
            fit(wanted.height, minimum.height, work_area.height > 0 ? work_area.height - kFrameAllowance : 0)};
}

double text_scale(int xft_dpi) {
    if (xft_dpi <= 0) return 1.0;
    double scale = xft_dpi / 1024.0 / 96.0;
    // Past these the page is no longer usable; within two percent it is noise.
    scale = std::clamp(scale, 0.5, 3.0);
    return std::abs(scale - 1.0) < 0.02 ? 1.0 : scale;
}

}  // namespace vantorel::shell
