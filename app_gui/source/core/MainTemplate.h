#pragma once

#include <cstdint>
#include <span>

// The main window's template (dialog 102) as data: every control with its kind, caption, place and the
// state it starts in. The dialog is built from it, and the tests' FakeMainView starts from it.
enum class MainControlKind {
    Group,    // group box (no id of its own)
    Label,    // static text
    Button,   // push button
    Check,    // check box
    Radio,    // radio button
    List,     // drop-down list
    Edit,     // one-line edit
    Tree,     // the target tree
    Tabs,     // the trace tabs
    Progress, // progress bar, 0..100
    Lamp,     // status lamp
};

enum MainControlFlag : unsigned {
    kHidden = 0x01,
    kDisabled = 0x02,
    kReadOnly = 0x04,
    kChecked = 0x08,
    kLarge = 0x10, // a push button in a large bold font
};

struct MainControl {
    int id; // 0 for groups and labels that nothing addresses
    MainControlKind kind;
    const char* text;
    int x, y, width, height; // pixels from the top left of the client area
    unsigned flags = 0;
    int maxLength = 0; // edits: characters, 0 unbounded
};

// Client area of the window, in pixels.
inline constexpr int kMainWidth = 1010;
inline constexpr int kMainHeight = 716;

std::span<const MainControl> MainControls();
const MainControl* FindMainControl(int id);
