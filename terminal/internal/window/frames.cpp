// Positions: GDK's root-window coordinates against the top-left-origin
// coordinates of the state file, the screens' visible areas, the dropdown
// frame and the appearance rule. Pure: the monitor layout comes in as data.
#include <cmath>

#include "window/native.hpp"
#include "window/window.hpp"

namespace quilloven::window {

qv_rect PrimaryFrame(const std::vector<Monitor>& monitors) {
    for (const auto& monitor : monitors) {
        if (monitor.primary) return monitor.geometry;
    }
    if (!monitors.empty()) return monitors.front().geometry;
    return {};
}

// The root window and the state file both put y downwards; they differ only
// in where the origin lies (the root's corner against the primary monitor's).
qv_rect ToTopLeft(const qv_rect& system, const std::vector<Monitor>& monitors) {
    qv_rect primary = PrimaryFrame(monitors);
    return {system.x - primary.x, system.y - primary.y, system.w, system.h};
}

qv_rect FromTopLeft(const qv_rect& top_left, const std::vector<Monitor>& monitors) {
    qv_rect primary = PrimaryFrame(monitors);
    return {top_left.x + primary.x, top_left.y + primary.y, top_left.w, top_left.h};
}

int ScreensOf(const std::vector<Monitor>& monitors, qv_rect* out, int max) {
    int written = 0;
    for (const auto& monitor : monitors) {
        if (written >= max) break;
        out[written++] = ToTopLeft(monitor.workarea, monitors);
    }
    return written;
}

qv_rect DropdownFrame(const std::vector<Monitor>& monitors, double pointer_x, double pointer_y, int quake_height) {
    const Monitor* target = nullptr;
    for (const auto& monitor : monitors) {
        const qv_rect& g = monitor.geometry;
        if (pointer_x >= g.x && pointer_x < g.x + g.w && pointer_y >= g.y && pointer_y < g.y + g.h) target = &monitor;
    }
    if (!target) {
        for (const auto& monitor : monitors) {
            if (monitor.primary) {
                target = &monitor;
                break;
            }
        }
    }
    if (!target && !monitors.empty()) target = &monitors.front();
    if (!target) return {};
    const qv_rect& area = target->workarea;
    double height = std::round(area.h * quake_height / 100.0);  // halves away from zero
    return {area.x, area.y, area.w, height};
}

bool IsDark(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b < 0.5; }

Rect intersect(const Rect& a, const Rect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

State::Screen screenFor(const Rect& rect, const std::vector<Rect>& screens) {
    State::Screen best;
    long long best_area = 0;
    for (const auto& screen : screens) {
        Rect overlap = intersect(rect, screen);
        if (overlap.Width() <= 0 || overlap.Height() <= 0) continue;
        long long area = static_cast<long long>(overlap.Width()) * overlap.Height();
        if (!best.found || area > best_area) {
            best = {screen, 0, true};
            best_area = area;
        }
    }
    return best;
}

State::Fitted State::Fit(const ScreenFinder& screen_for) const {
    if (width <= 0 || height <= 0) return {};
    // No screen is this far out; the bound also keeps the sums below in range.
    constexpr int kFar = 1 << 24;
    if (x < -kFar || x > kFar || y < -kFar || y > kFar || width > kFar || height > kFar) return {};
    Rect rect{x, y, x + width, y + height};
    Screen screen = screen_for(rect);
    if (!screen.found) return {};
    const Rect& area = screen.area;
    if (rect.Width() > area.Width()) {
        rect.left = area.left;
        rect.right = area.right;
    }
    if (rect.Height() > area.Height()) {
        rect.top = area.top;
        rect.bottom = area.bottom;
    }
    Rect overlap = intersect(rect, area);
    if (overlap.Width() < 100 || overlap.Height() < 50 || rect.top < area.top - 50) return {};
    return {rect, true};
}

}  // namespace quilloven::window
