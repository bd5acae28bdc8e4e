#include "platform/tracefile/TraceFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace platform::tracefile {

bool AppendLine(const std::filesystem::path& file, std::string_view line) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const int writeError = errno;
    ::close(fd);
    if (done < line.size()) {
        errno = writeError;
        return false;
    }
    return true;
}

std::string FormatElapsed(uint32_t elapsedMs) {
    const unsigned minutes = elapsedMs / 60000u;
    const unsigned seconds = (elapsedMs / 1000u) % 60u;
    const unsigned millis = elapsedMs % 1000u;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u'%02u\"%03u", minutes, seconds, millis);
    return buf;
}

std::string FormatElapsed(uint32_t startTick, uint32_t nowTick) {
    return FormatElapsed(static_cast<uint32_t>(nowTick - startTick));
}

} // namespace platform::tracefile
