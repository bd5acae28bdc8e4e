/*
 * Turns the outcome of START's hold into one message for the operator. HoldRefusalWords takes the
 * problem from FirstLine and adds what to do, chosen by how the hold ended. When no folder had
 * room for the release, NoRoomAdvice builds that part from the errors of the folders tried. The
 * functions only read the hold and keep no state.
 */
#include "run/HoldWords.h"

#include "app_target/source/HeldRelease.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Only 1 takes the singular: 0 gives "0 bytes".
std::string Bytes(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The test is a plain function pointer, so the lambdas passed in cannot capture. An empty folder
// list gives false.
bool Any(const ReleaseHold& hold, bool (*test)(const FolderTried&)) {
    return std::any_of(hold.folders.begin(), hold.folders.end(), test);
}

// The room of one file system: "123 bytes in /rel", "at least 123 bytes in /rel and /work (one file
// system)".
std::string RoomText(const RoomLacking& room) {
    std::string text = (room.atLeast ? "at least " : "") + Bytes(room.bytes) + " in ";
    for (std::size_t i = 0; i < room.folders.size(); ++i) {
        text += (i == 0 ? "" : " and ") + room.folders[i].string();
    }
    return room.folders.size() > 1 ? text + " (one file system)" : text;
}

// What to do about a release no folder took, for each why of the folders tried.
std::string NoRoomAdvice(const ReleaseHold& hold) {
    // The causes are tested independently, so one message can carry several sentences. Each begins
    // with a space because it is appended to a finished sentence.
    std::string text;
    if (!hold.room.empty()) {
        text += " Free";
        for (std::size_t i = 0; i < hold.room.size(); ++i) {
            text += (i == 0 ? " " : " or ") + RoomText(hold.room[i]);
        }
        text += " and press START again.";
    } else if (Any(hold, [](const FolderTried& f) { return f.error == ENOSPC || f.error == EDQUOT; })) {
        // Used only when no room figures were given. The larger count is named: with 100 bytes
        // stated and 150 read, the advice is to free 150 bytes.
        text += " Free " + Bytes(std::max(hold.size, hold.read)) +
                " in one of these folders and press START again.";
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
    // Folders without unnamed files are left out here because the advice above covers them; write
    // permission would not help there.
    if (Any(hold, [](const FolderTried& f) {
            return !f.noUnnamedFiles && (f.error == EACCES || f.error == EPERM || f.error == EROFS);
        })) {
        text += " Let the program write in one of these folders and press START again.";
    }
    return text.empty() ? " Press START again." : text;
}

// The refusal's first line: the file and why, without what to do.
std::string FirstLine(const ReleaseHold& hold) {
    // NoRoom alone leaves the switch, as its sentence needs the folder list built below.
    switch (hold.end) {
    case ReleaseHold::End::Held:
        return {};
    case ReleaseHold::End::Cancelled:
        return "START's hold of the release was cancelled";
    case ReleaseHold::End::CopyUnreadable:
        return "START cannot read back its copy of " + hold.file + ": " + std::strerror(hold.error);
    case ReleaseHold::End::CrcTooLong:
        return "START cannot take the CRC of " + hold.file + ": it holds more than 4 GiB to check";
    case ReleaseHold::End::Changed:
        return "START cannot hold " + hold.file + " for the run: it changed while START copied it, " +
               std::to_string(hold.copies) + " times";
    case ReleaseHold::End::NoEnd:
        return "START cannot hold " + hold.file + " for the run: its reads go on past the " +
               Bytes(hold.size) + " it states (" + Bytes(hold.read) + " read)";
    case ReleaseHold::End::NoRoom:
        break;
    }
    // Both counts are shown when more was read than stated, as in "100 bytes as it states, 150
    // bytes as it reads".
    const std::string size = hold.read > hold.size
                                 ? Bytes(hold.size) + " as it states, " + Bytes(hold.read) + " as it reads"
                                 : Bytes(hold.size);
    std::string text = "START cannot hold " + hold.file + " (" + size + ") for the run:";
    for (const FolderTried& f : hold.folders) {
        text += " " + f.folder.string() + ": " +
                (f.noUnnamedFiles ? std::string("its file system takes no unnamed file")
                                  : std::strerror(f.error)) +
                ";";
    }
    // Replaces the last folder's semicolon, or the colon when no folder was tried, so NoRoomAdvice
    // can follow a complete sentence.
    text.back() = '.';
    return text;
}

} // namespace

// Apart from the NoRoom case, FirstLine ends without punctuation, so each case here adds its own.
// A new End value needs a case in both switches.
std::string HoldRefusalWords(const ReleaseHold& hold) {
    const std::string problem = FirstLine(hold);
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
    case ReleaseHold::End::Changed:
        return problem + ". Let whatever writes it finish, then press START again.";
    case ReleaseHold::End::NoEnd:
        return problem + ". It is no image: name the image file in the table and press START again.";
    }
    // Reached only by an end that no case names; FirstLine then gives its no-room sentence.
    return problem;
}
