#pragma once

// A real X server for the window tests that need one (a window manager's requests, key presses the
// server delivers): Xvfb on a free display, started by the test and ended with it, and what an operator
// or a window manager sends a window, over a connection of the test's own.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

struct xcb_connection_t;

namespace testsupport {

class XvfbServer {
public:
    // Starts Xvfb on the first free display and waits until it takes connections; Display() is empty
    // then, and Failure() says why.
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& Display() const { return m_display; } // ":N"
    const std::string& Failure() const { return m_failure; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_failure;
};

// The operator's keyboard and mouse and the window manager's close request, sent to a window by its X
// id. Keys are X keysyms (0xFF1B Escape, 'q', ...).
class XInput {
public:
    explicit XInput(const std::string& display);
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    bool Connected() const { return m_c != nullptr; }
    // WM_DELETE_WINDOW, as a window manager sends it when its close button is clicked.
    void RequestClose(std::uint32_t window);
    // A press and release of the key; false when the keyboard has no such key.
    bool PressKey(std::uint32_t window, std::uint32_t keysym);
    // A press and release of the first button at (x, y) of the window, (rootX, rootY) on the screen.
    void Click(std::uint32_t window, int x, int y, int rootX, int rootY);

private:
    std::uint32_t Atom(const char* name);

    xcb_connection_t* m_c = nullptr;
    std::uint32_t m_root = 0;
};

inline constexpr std::uint32_t kKeyEscape = 0xFF1B;

} // namespace testsupport
