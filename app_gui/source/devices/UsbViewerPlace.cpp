#include "devices/UsbViewerPlace.h"

#include <algorithm>
#include <initializer_list>

bool ScreenRect::Intersects(const ScreenRect& other) const {
    return width > 0 && height > 0 && other.width > 0 && other.height > 0 && x < other.Right() &&
           other.x < Right() && y < other.Bottom() && other.y < Bottom();
}

bool ScreenRect::Contains(const ScreenRect& other) const {
    return other.x >= x && other.y >= y && other.Right() <= Right() && other.Bottom() <= Bottom();
}

ScreenRect PlaceUsbViewer(const UsbViewerScene& s) {
    constexpr int kGap = 8;
    const int w = s.width;
    const int h = s.height;
    // A viewer wider than the screen keeps its width (its buttons are at the right): it starts at the
    // screen's left edge.
    const ScreenRect room{s.screen.x, s.screen.y, std::max(s.screen.width, w), s.screen.height};
    auto across = [&](int x) { return std::max(room.x, std::min(x, room.Right() - w)); };
    auto down = [&](int y) { return std::max(room.y, std::min(y, room.Bottom() - h)); };
    auto clear = [&](const ScreenRect& r) {
        return room.Contains(r) && !r.Intersects(s.startStop) && !r.Intersects(s.lamps) &&
               !r.Intersects(s.pages);
    };

    // Whole and off the window: right or left of it, below or above it.
    for (const ScreenRect& r : {ScreenRect{s.window.Right(), down(s.window.y), w, h},
                                ScreenRect{s.window.x - w, down(s.window.y), w, h},
                                ScreenRect{across(s.window.x), s.window.Bottom(), w, h},
                                ScreenRect{across(s.window.x), s.window.y - h, w, h}}) {
        if (room.Contains(r)) {
            return r;
        }
    }
    // Whole over the panel: above START/STOP, or left of it down to the lamps.
    for (const ScreenRect& r :
         {ScreenRect{across(s.window.x), s.startStop.y - kGap - h, w, h},
          ScreenRect{std::min(across(s.window.x), s.startStop.x - kGap - w), s.lamps.y - kGap - h, w, h}}) {
        if (clear(r)) {
            return r;
        }
    }
    // Cut: to the room above START/STOP, which covers none of the pages, else to the room below the
    // lamps; when neither holds the least height, the taller of the two all the same.
    const int x = across(s.window.x);
    const int above = s.startStop.y - kGap - room.y;
    const int belowTop = std::max(room.y, s.lamps.Bottom() + kGap);
    const int below = room.Bottom() - belowTop;
    const ScreenRect overPanel{x, room.y, w, std::min(h, above)};
    const ScreenRect overPages{x, belowTop, w, std::min(h, below)};
    if (above >= s.leastHeight) {
        return overPanel;
    }
    if (below >= s.leastHeight) {
        return overPages;
    }
    if (above >= below && above > 0) {
        return overPanel;
    }
    if (below > 0) {
        return overPages;
    }
    // A screen lower than the window's own buttons: a viewer that shows something.
    return {x, room.y, w, std::min(h, s.leastHeight)};
}
