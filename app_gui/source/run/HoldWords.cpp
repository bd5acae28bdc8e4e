#include "run/HoldWords.h"

#include "app_target/source/HeldRelease.h"

#include <algorithm>
#include <cerrno>

namespace {

std::string Bytes(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool Any(const ReleaseHold& hold, bool (*test)(const FolderTried&)) {
    return std::any_of(hold.folders.begin(), hold.folders.end(), test);
}

// What to do about a release no folder took, for each why of the folders tried.
std::string NoRoomAdvice(const ReleaseHold& hold) {
    std::string text;
    if (!hold.room.empty()) {
        text += " Free";
        for (std::size_t i = 0; i < hold.room.size(); ++i) {
            text +=
                (i == 0 ? " " : " or ") + Bytes(hold.room[i].bytes) + " in " + hold.room[i].folder.string();
        }
        text += " and press START again.";
    } else if (Any(hold, [](const FolderTried& f) { return f.error == ENOSPC || f.error == EDQUOT; })) {
        text += " Free " + Bytes(hold.size) + " in one of these folders and press START again.";
    }
    if (Any(hold, [](const FolderTried& f) { return f.error == EFBIG; })) {
        text += " The program's file-size limit (ulimit -f) is below " + Bytes(hold.size) +
                ": raise it, start the program again and press START.";
    }
    if (Any(hold, [](const FolderTried& f) { return f.noUnnamedFiles; })) {
        text += " A file system that takes no unnamed file (vfat, exfat, some network file systems) holds no "
                "copy for a run: start the program in a working folder on a local disk and press START "
                "again.";
    }
    if (Any(hold, [](const FolderTried& f) {
            return !f.noUnnamedFiles && (f.error == EACCES || f.error == EPERM || f.error == EROFS);
        })) {
        text += " Let the program write in one of these folders and press START again.";
    }
    return text.empty() ? " Press START again." : text;
}

} // namespace

std::string HoldRefusalWords(const ReleaseHold& hold) {
    const std::string problem = HoldProblem(hold);
    switch (hold.end) {
    case ReleaseHold::End::Held:
        return {};
    case ReleaseHold::End::NoRoom:
        return problem + NoRoomAdvice(hold);
    case ReleaseHold::End::Cancelled:
        return problem + ": nothing is held for a run.";
    case ReleaseHold::End::CopyUnreadable:
        return problem + ". Press START again.";
    case ReleaseHold::End::CrcTooLong:
        return problem + ".";
    }
    return problem;
}
