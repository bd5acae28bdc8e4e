#pragma once

// One table, or one file, held alone as START holds a release, each image found in the table's folder:
// for the tests and benchmarks that hold a table without the window's START.

#include "app_target/source/HeldRelease.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a test asks of each file it holds.
struct HoldAsk {
    // The folders a copy may lie in when the file's own folder takes none, in order.
    std::vector<std::filesystem::path> places;
    bool md5 = false;
    // The CRC for a page size of 0, 512, 2048 or 4096 bytes, as TableToHold takes it.
    std::optional<int> crcPageSize;
};

// How a hold ended, for a test's message: empty for a release held.
inline std::string HoldEnd(const ReleaseHold& hold) {
    static const char* const kEnds[] = {"held",         "no room", "cancelled", "copy unreadable",
                                        "CRC too long", "changed", "no end"};
    if (hold.Held()) {
        return {};
    }
    std::string text = std::string(kEnds[static_cast<int>(hold.end)]) + ": " + hold.file;
    for (const FolderTried& f : hold.folders) {
        text += "; " + f.folder.string() + ": " + std::strerror(f.error);
    }
    return text;
}

// The release of one table: its entries in use and, when `bootFile` is given, its SW boot file, each
// found in `folder`, summed as `ask` says.
inline ReleaseToHold OneTableToHold(const std::string& folder,
                                    const std::array<CPartition, kPartitionSlots>& entries,
                                    const std::string* bootFile, const HoldAsk& ask) {
    ReleaseToHold what;
    what.mainFolder = folder;
    what.tolvoFolder = folder;
    what.main.entries = entries;
    if (bootFile != nullptr) {
        what.main.bootFile = *bootFile;
    }
    what.main.md5 = ask.md5;
    what.main.crcPageSize = ask.crcPageSize;
    what.places = ask.places;
    return what;
}

// Holds the file `stored` names under `folder` (`id`: its partition's, for the CRC). A file that does not
// open is "held" as missing, with its reason. How the hold ended: empty when it held.
inline std::string HoldTableFile(const std::string& folder, const std::string& stored, int id,
                                 const HoldAsk& ask, SharedHeldFile& out) {
    std::array<CPartition, kPartitionSlots> entries{};
    entries[1].index = 1;
    entries[1].path = stored;
    entries[1].id = id;
    const ReleaseHold hold = HoldWholeRelease(OneTableToHold(folder, entries, nullptr, ask));
    out = hold.Held() ? hold.main.release->images[1] : nullptr;
    if (!out) {
        auto file = std::make_shared<HeldFile>();
        file->path = hold.file;
        out = std::move(file);
    }
    return HoldEnd(hold);
}

// Every entry 1..20 in use of a table and, when `bootFile` is given, its SW boot file. How the hold
// ended: empty when it held.
inline std::string HoldTable(const std::string& folder,
                             const std::array<CPartition, kPartitionSlots>& entries,
                             const std::string* bootFile, const HoldAsk& ask, HeldTable& out) {
    const ReleaseHold hold = HoldWholeRelease(OneTableToHold(folder, entries, bootFile, ask));
    out.images = {};
    out.boot.reset();
    if (hold.Held()) {
        out.images = hold.main.release->images;
        out.boot = hold.main.release->boot;
    }
    return HoldEnd(hold);
}
