#pragma once

namespace vantorel::shell {

struct Size {
    int width = 0;
    int height = 0;
};

// Room kept for the title bar and borders the window manager adds around
// the window's own area.
inline constexpr int kFrameAllowance = 40;

// The window's first size: the configured one, shrunk to the screen's work
// area (less the frame) so it fits a small screen, never below the minimum.
// An unknown work area (0 × 0) leaves the configured size.
Size fit_default_size(Size wanted, Size minimum, Size work_area);

// The system's text scaling as a page zoom: GTK's Xft resolution (1024 ×
// dots per inch, or -1 when unset) over the 96 dpi pages are made for.
double text_scale(int xft_dpi);

}  // namespace vantorel::shell
