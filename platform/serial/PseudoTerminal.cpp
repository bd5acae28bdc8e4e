/*
 * Creates a pseudo-terminal pair and owns both descriptors until Close(). Open() works on local
 * descriptors and stores them with the path once every step has succeeded, so a failed call leaves
 * the object closed. The line settings go through the shared termios2 helpers that serial ports
 * use too.
 */
#include "platform/serial/PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform::serial {

PseudoTerminal::~PseudoTerminal() {
    Close();
}

bool PseudoTerminal::Open(std::string& error) {
    Close();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        // The text is built before close(), which could overwrite errno.
        error = std::string("cannot prepare a pseudo-terminal: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    const int peer = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Raw from the start: a cooked terminal would echo this end's answers back to it.
    if (peer < 0 || !ApplyLineSettings(peer, LineSettings{}, false, error)) {
        // When the settings failed, ApplyLineSettings() has already filled in the error.
        if (peer < 0) {
            error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        } else {
            ::close(peer);
        }
        ::close(master);
        return false;
    }
    master_ = master;
    peer_ = peer;
    peerPath_ = name;
    return true;
}

void PseudoTerminal::Close() {
    if (peer_ >= 0) {
        ::close(peer_);
        peer_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    peerPath_.clear();
}

bool PseudoTerminal::PeerSettings(LineSettings& settings) const {
    // While closed, master_ is -1 and ReadLineSettings() returns false.
    return ReadLineSettings(master_, settings);
}

} // namespace platform::serial
