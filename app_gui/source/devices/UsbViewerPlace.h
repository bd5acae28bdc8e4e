#pragma once

// Where the Usb Viewer opens, on plain screen rectangles: it is opened during a run, so it keeps off
// what the operator watches then (the slots' lamps, bars and pages) and off START/STOP, which must stay
// at hand to stop the run.

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int Right() const { return x + width; }   // one past its last column
    int Bottom() const { return y + height; } // one past its last row
    bool Intersects(const ScreenRect& other) const;
    bool Contains(const ScreenRect& other) const;
    bool operator==(const ScreenRect&) const = default;
};

// What the placement looks at, in screen coordinates.
struct UsbViewerScene {
    ScreenRect screen;    // the screen's available area
    ScreenRect window;    // the main window's frame
    ScreenRect startStop; // the START/STOP button
    ScreenRect lamps;     // the slots' lamps and the progress bars under them
    ScreenRect pages;     // the slots' trace pages
    int width = 0;        // the viewer's frame
    int height = 0;
    int leastHeight = 0; // the least height that still shows its rows' header and a row or two
};

// The viewer's frame: beside, below or above the window where the screen has room for all of it;
// else whole over the panel a run locks (above START/STOP, or left of it), START/STOP, the lamps and
// the pages left free; on a screen too low for that, its height cut to the room above START/STOP, or,
// when that room is below the least height, to the room below the lamps (over the pages). Its width is
// never cut: a viewer wider than the screen starts at the screen's left edge.
ScreenRect PlaceUsbViewer(const UsbViewerScene& scene);
