// Where the Usb Viewer opens on screens large and small, for a framed main window of the real layout:
// never over START/STOP or the slots' lamps, and over the pages only when the panel has no room.

#include "devices/UsbViewerPlace.h"
#include "core/MainTemplate.h"
#include "core/MainView.h"

#include <gtest/gtest.h>

#include <ostream>

std::ostream& operator<<(std::ostream& out, const ScreenRect& r) {
    return out << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}

namespace {

// The window's frame around its client area (border, title bar, menu bar), and a viewer of the size it
// opens with for eight phones.
constexpr int kBorder = 1;
constexpr int kTitleAndMenu = 55;
constexpr int kViewerWidth = 1300;
constexpr int kViewerHeight = 360;
constexpr int kLeastHeight = 150;

ScreenRect OnScreen(int windowX, int windowY, int id) {
    const MainControl* c = FindMainControl(id);
    return {windowX + kBorder + c->x, windowY + kTitleAndMenu + c->y, c->width, c->height};
}

UsbViewerScene Scene(const ScreenRect& screen, int windowX, int windowY) {
    UsbViewerScene s;
    s.screen = screen;
    s.window = {windowX, windowY, kMainWidth + 2 * kBorder, kMainHeight + kTitleAndMenu + kBorder};
    s.startStop = OnScreen(windowX, windowY, mainctl::Start);
    const ScreenRect first = OnScreen(windowX, windowY, mainctl::kLamps[0]);
    const ScreenRect lastBar = OnScreen(windowX, windowY, mainctl::kProgressBars[mainctl::kSlotCount - 1]);
    s.lamps = {first.x, first.y, lastBar.Right() - first.x, lastBar.Bottom() - first.y};
    s.pages = OnScreen(windowX, windowY, mainctl::TraceTabs);
    s.width = kViewerWidth;
    s.height = kViewerHeight;
    s.leastHeight = kLeastHeight;
    return s;
}

TEST(UsbViewerPlace, KeepsStartStopAndTheLampsFreeAndThePagesWhereThePanelHasRoom) {
    struct Case {
        const char* name;
        ScreenRect screen; // available area
        int windowX, windowY;
        ScreenRect expected;
        bool beside;    // off the window
        bool overPages; // covers some of the pages
    };
    const Case cases[] = {
        // Neither beside nor below or above the window: whole above START/STOP.
        {"1600x1000", {0, 0, 1600, 960}, 294, 94, {294, 131, 1300, 360}, false, false},
        {"1366x768", {0, 0, 1366, 728}, 0, 0, {0, 37, 1300, 360}, false, false},
        {"1920x1080", {0, 0, 1920, 1080}, 455, 170, {455, 207, 1300, 360}, false, false},
        {"1920x1080 window at the right edge",
         {0, 0, 1920, 1040},
         908,
         100,
         {620, 137, 1300, 360},
         false,
         false},
        {"second screen", {1920, 0, 1920, 1040}, 2375, 130, {2375, 167, 1300, 360}, false, false},
        // A wide screen: beside the window, right of it or, at the screen's right edge, left of it.
        {"2560 wide", {0, 0, 2560, 1400}, 100, 100, {1112, 100, 1300, 360}, true, false},
        {"2560 wide window at the right edge",
         {0, 0, 2560, 1400},
         1548,
         200,
         {248, 200, 1300, 360},
         true,
         false},
        {"4K", {0, 0, 3840, 2120}, 1414, 674, {2426, 674, 1300, 360}, true, false},
        // Below the window when the window stands high enough.
        {"window pushed up", {0, 0, 1366, 728}, 0, -420, {0, 352, 1300, 360}, true, false},
        // The window dragged up: the room above START/STOP takes a cut viewer.
        {"window dragged up", {0, 0, 1366, 728}, 0, -200, {0, 0, 1300, 197}, false, false},
        {"800x600, viewer wider than the screen", {0, 0, 800, 600}, 0, -150, {0, 0, 1300, 247}, false, false},
        // Less than the least height above START/STOP: below the lamps, over the pages.
        {"low screen", {0, 0, 1366, 600}, 0, -420, {0, 189, 1300, 360}, false, true},
        // Neither room holds the least height: the taller, START/STOP still free.
        {"300 high", {0, 0, 1366, 300}, 0, -300, {0, 0, 1300, 97}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UsbViewerScene scene = Scene(c.screen, c.windowX, c.windowY);
        const ScreenRect place = PlaceUsbViewer(scene);
        EXPECT_EQ(place, c.expected);
        EXPECT_FALSE(place.Intersects(scene.startStop));
        EXPECT_FALSE(place.Intersects(scene.lamps));
        EXPECT_EQ(place.Intersects(scene.pages), c.overPages);
        EXPECT_EQ(!place.Intersects(scene.window), c.beside);
        EXPECT_EQ(place.width, kViewerWidth) << "the width is never cut";
        const ScreenRect room{c.screen.x, c.screen.y, std::max(c.screen.width, kViewerWidth),
                              c.screen.height};
        EXPECT_TRUE(room.Contains(place));
    }
}

} // namespace
