/*
 * Spawns an Xvfb process and learns its display number through a pipe, then drives windows with
 * events sent over a separate xcb connection. The server's constructor does all the waiting and
 * leaves either a display name or a failure text, so a caller looks at those before handing the
 * name to the input side. The senders use the connection without checking it, so Connected() must
 * hold before they are called. They flush their events but do not wait for the receiving program
 * to handle them.
 */
#include "XServer.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// One budget for the whole start: the deadline is fixed before the read loop, so bytes that
// trickle in do not extend it.
constexpr int kStartMs = 10000;

// The server's program, as found on PATH.
std::string FindXvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // An empty entry means the current folder, and <= lets a trailing colon count as one: "/a:"
    // tries /a/Xvfb, then ./Xvfb.
    while (at <= dirs.size()) {
        const std::size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string file = (dir.empty() ? "." : dir) + "/Xvfb";
        if (::access(file.c_str(), X_OK) == 0) {
            return file;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return {};
}

} // namespace

XvfbServer::XvfbServer() {
    const std::string program = FindXvfb();
    if (program.empty()) {
        m_failure = "Xvfb is not installed (scripts/install-deps installs the package xvfb)";
        return;
    }
    // The server writes the display it found free on this pipe once it listens.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_failure = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 lacks the close-on-exec flag, so the server keeps descriptor 3 while
    // the pipe's original ends close at its exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(kChildFd);
    std::vector<std::string> args = {program, "-displayfd",   fd,        "-nolisten", "tcp", "-screen",
                                     "0",     "1280x1024x24", "-noreset"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed as well: while it stayed open, a server that died would
    // give no end of file and the loop below would sit out its whole time.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns the error number itself. The pid goes back to -1 so that the destructor
    // signals nothing.
    if (spawned != 0) {
        m_pid = -1;
        ::close(fds[0]);
        m_failure = program + " did not start: " + std::strerror(spawned);
        return;
    }
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    // Reads byte by byte up to the newline that ends the number: "99\n" becomes ":99". On a
    // failure here m_pid stays set, so the destructor still ends the server.
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            m_failure = "Xvfb told no display within " + std::to_string(kStartMs / 1000) + " s";
            break;
        }
        char c = 0;
        if (::read(fds[0], &c, 1) != 1) {
            m_failure = "Xvfb ended before it told its display";
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    if (m_failure.empty()) {
        number.pop_back();
        m_display = ":" + number;
    }
}

XvfbServer::~XvfbServer() {
    // The guard matters: kill with -1 would signal every process this user may signal. The wait
    // reaps the child, so no zombie stays behind.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

XInput::XInput(const std::string& display) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    // xcb_connect returns an object even when it fails, and that too must be disconnected; m_c
    // then stays null.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return;
    }
    m_c = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
    for (int i = 0; i < screen && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    m_root = it.data != nullptr ? it.data->root : 0;
}

XInput::~XInput() {
    if (m_c != nullptr) {
        xcb_disconnect(m_c);
    }
}

std::uint32_t XInput::Atom(const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    // Waits for the server's reply, which xcb allocates with malloc; no reply gives 0, the X value
    // for no atom.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(m_c, cookie, nullptr), &std::free);
    return reply ? reply->atom : 0;
}

void XInput::RequestClose(std::uint32_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server sends the event to the client that created the window.
    xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_c);
}

bool XInput::PressKey(std::uint32_t window, std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    const xcb_keycode_t first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, first, count), nullptr),
        &std::free);
    if (!map) {
        return false;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int perCode = map->keysyms_per_keycode;
    int code = -1;
    // The table holds perCode keysyms for each keycode, and a match in any column counts. With
    // first 8 and perCode 7, index 15 gives keycode 8 + 15 / 7 = 10.
    for (int i = 0; i < count * perCode && code < 0; ++i) {
        if (syms[i] == keysym) {
            code = first + i / perCode;
        }
    }
    if (code < 0) {
        return false;
    }
    for (const std::uint8_t type : {std::uint8_t{XCB_KEY_PRESS}, std::uint8_t{XCB_KEY_RELEASE}}) {
        xcb_key_press_event_t event{};
        event.response_type = type;
        event.detail = static_cast<xcb_keycode_t>(code);
        event.time = XCB_CURRENT_TIME;
        event.root = m_root;
        event.event = window;
        event.child = XCB_NONE;
        event.same_screen = 1;
        // Reaches the clients that selected this mask on the window; propagate is 0, so it does
        // not climb to a parent.
        xcb_send_event(m_c, 0, window,
                       type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(m_c);
    return true;
}

void XInput::Click(std::uint32_t window, int x, int y, int rootX, int rootY) {
    for (const std::uint8_t type : {std::uint8_t{XCB_BUTTON_PRESS}, std::uint8_t{XCB_BUTTON_RELEASE}}) {
        xcb_button_press_event_t event{};
        event.response_type = type;
        event.detail = 1;
        event.time = XCB_CURRENT_TIME;
        event.root = m_root;
        event.event = window;
        event.child = XCB_NONE;
        // The caller must give matching window and screen positions, as neither is worked out from
        // the other; X carries both as signed 16-bit values.
        event.root_x = static_cast<std::int16_t>(rootX);
        event.root_y = static_cast<std::int16_t>(rootY);
        event.event_x = static_cast<std::int16_t>(x);
        event.event_y = static_cast<std::int16_t>(y);
        // The state tells the buttons held just before the event: none at the press, the first
        // button at the release.
        event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        event.same_screen = 1;
        xcb_send_event(m_c, 0, window,
                       type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(m_c);
}

} // namespace testsupport
