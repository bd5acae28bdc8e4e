#include "run/HoldWords.h"

#include "app_target/source/HeldRelease.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string Bytes(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool Any(const ReleaseHold& hold, bool (*test)(const FolderTried&)) {
    return std::any_of(hold.folders.begin(), hold.folders.end(), test);
}

std::string NoRoom(const ReleaseHold& hold) {
    std::string text = "START cannot hold " + hold.file + " (" + Bytes(hold.size) + ") for the run:";
    for (const FolderTried& f : hold.folders) {
        text += " " + f.folder.string() + ": " +
                (f.noUnnamedFiles ? std::string("its file system takes no unnamed file")
                                  : std::strerror(f.error)) +
                ";";
    }
    text.back() = '.';
    bool advised = false;
    if (!hold.room.empty()) {
        text += " Free";
        for (std::size_t i = 0; i < hold.room.size(); ++i) {
            text +=
                (i == 0 ? " " : " or ") + Bytes(hold.room[i].bytes) + " in " + hold.room[i].folder.string();
        }
        text += " and press START again.";
        advised = true;
    } else if (Any(hold, [](const FolderTried& f) { return f.error == ENOSPC || f.error == EDQUOT; })) {
        text += " Free " + Bytes(hold.size) + " in one of these folders and press START again.";
        advised = true;
    }
    if (Any(hold, [](const FolderTried& f) { return f.error == EFBIG; })) {
        text += " The program's file-size limit (ulimit -f) is below " + Bytes(hold.size) +
                ": raise it, start the program again and press START.";
        advised = true;
    }
    if (Any(hold, [](const FolderTried& f) { return f.noUnnamedFiles; })) {
        text += " A file system that takes no unnamed file (vfat, exfat, some network file systems) holds no "
                "copy for a run: start the program in a working folder on a local disk and press START "
                "again.";
        advised = true;
    }
    if (Any(hold, [](const FolderTried& f) {
            return !f.noUnnamedFiles && (f.error == EACCES || f.error == EPERM || f.error == EROFS);
        })) {
        text += " Let the program write in one of these folders and press START again.";
        advised = true;
    }
    return advised ? text : text + " Press START again.";
}

} // namespace

std::string HoldRefusalWords(const ReleaseHold& hold) {
    switch (hold.end) {
    case ReleaseHold::End::Held:
        return {};
    case ReleaseHold::End::NoRoom:
        return NoRoom(hold);
    case ReleaseHold::End::Cancelled:
        return "START's hold of the release was cancelled: nothing is held for a run.";
    case ReleaseHold::End::CopyUnreadable:
        return "START cannot read back its copy of " + hold.file + ": " + std::strerror(hold.error) +
               ". Press START again.";
    case ReleaseHold::End::CrcTooLong:
        return "START cannot take the CRC of " + hold.file + ": it holds more than 4 GiB to check.";
    }
    return {};
}
