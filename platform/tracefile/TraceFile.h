#pragma once

#include "platform/file/File.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::tracefile {

// Appends `line` (written as given: the caller puts the line end in) with one write of the whole line
// to the file opened with O_APPEND, so lines of several threads and libraries never interleave. The
// file stays open between lines; a line goes to the file the name leads to when it is written (a
// file removed or replaced meanwhile is opened again by its name, and created when missing). A file
// that cannot be opened, and anything at the name that is not a regular file (a FIFO, a device: EPERM),
// drops the line without waiting: tracing never stops the work. False when the line was not written
// whole (errno tells why, and `failure`, when given, whether the name held no regular file), for callers
// that report it.
bool AppendLine(const std::filesystem::path& file, std::string_view line,
                platform::file::ReadResult* failure = nullptr);

// The time field of a trace line: minutes'seconds"milliseconds as %02d'%02d"%03d, minutes not
// wrapped at 60.
std::string FormatElapsed(uint32_t elapsedMs);
// The same for the time from `startTick` to `nowTick` on the 32-bit tick counter (wraps correctly).
std::string FormatElapsed(uint32_t startTick, uint32_t nowTick);

} // namespace platform::tracefile
