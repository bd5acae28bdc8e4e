#include "app_target/source/HeldChange.h"

#include "platform/file/File.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <sys/stat.h>

namespace {

using platform::file::FileIdentity;

constexpr std::size_t kComparePiece = std::size_t{1} << 20;

// Whether the regular file `fd` (of status `st`) holds the copy's bytes and no more.
bool SameBytes(int fd, const HeldFile& file, const struct stat& st) {
    if (static_cast<uint64_t>(st.st_size) != file.size) {
        return false;
    }
    std::vector<char> there(kComparePiece);
    std::vector<char> held(kComparePiece);
    for (uint64_t at = 0; at < file.size;) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(kComparePiece, file.size - at));
        const long a = platform::file::ReadAt(fd, there.data(), want, at);
        const long b = platform::file::ReadAt(file.copy.Get(), held.data(), want, at);
        if (a != static_cast<long>(want) || b != static_cast<long>(want) ||
            std::memcmp(there.data(), held.data(), want) != 0) {
            return false;
        }
        at += want;
    }
    // Nothing more than START held: a file that grew while it was read is another file.
    char more = 0;
    return platform::file::ReadAt(fd, &more, 1, file.size) == 0;
}

// The one comparison of the run: the verdict and the identity of the file it read.
HeldChangeVerdict Compare(const HeldFile& file, FileIdentity& compared) {
    struct stat st {};
    platform::file::ReadResult result;
    const platform::file::Fd fd =
        platform::file::OpenRegularFile(file.path, std::numeric_limits<std::size_t>::max(), st, result);
    if (!fd.Valid()) {
        return HELD_VERDICT_CHANGED;
    }
    compared = FileIdentity::Of(st);
    try {
        return SameBytes(fd.Get(), file, st) ? HELD_VERDICT_SAME : HELD_VERDICT_CHANGED;
    } catch (const std::bad_alloc&) {
        return HELD_VERDICT_CHANGED; // told rather than left unsaid
    }
}

const HeldFile* FileAt(const HeldTable& table, int place) {
    if (place < 0 || place >= kPartitionSlots) {
        return nullptr;
    }
    const SharedHeldFile& file = place == 0 ? table.boot : table.images[static_cast<std::size_t>(place)];
    return file && file->Held() ? file.get() : nullptr;
}

} // namespace

HeldChange ChangeOfHeldFile(const HeldTable& table, int place) {
    const HeldFile* file = FileAt(table, place);
    if (file == nullptr) {
        return HeldChange::Same;
    }
    struct stat st {};
    if (::stat(file->path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? HeldChange::Removed : HeldChange::Changed;
    }
    const FileIdentity now = FileIdentity::Of(st);
    if (now == file->found) {
        return HeldChange::Same;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != file->size) {
        return HeldChange::Changed;
    }
    // Another identity at the same size: a mode change or a new link moves the change time alone, and
    // so does a rewrite whose modification time was put back. Only the bytes tell them apart.
    HeldTable::ChangeVerdict& verdict = table.changeVerdicts[static_cast<std::size_t>(place)];
    int state = HELD_VERDICT_NONE;
    if (verdict.state.compare_exchange_strong(state, HELD_VERDICT_COMPARING, std::memory_order_acquire)) {
        state = Compare(*file, verdict.compared);
        verdict.state.store(state, std::memory_order_release);
        verdict.state.notify_all();
    }
    while (state == HELD_VERDICT_COMPARING) {
        verdict.state.wait(HELD_VERDICT_COMPARING, std::memory_order_acquire);
        state = verdict.state.load(std::memory_order_acquire);
    }
    // Compared once: a name changed again since then is not compared again.
    if (state == HELD_VERDICT_SAME && now == verdict.compared) {
        return HeldChange::Same;
    }
    return HeldChange::Changed;
}

std::vector<HeldFileChange> ChangesSinceStart(const HeldTable* main, const HeldTable* tolvo) {
    std::vector<HeldFileChange> changes;
    std::vector<std::string> seen;
    for (const HeldTable* table : {main, tolvo}) {
        if (table == nullptr) {
            continue;
        }
        for (int place = 0; place < kPartitionSlots; ++place) {
            const HeldFile* file = FileAt(*table, place);
            if (file == nullptr) {
                continue;
            }
            if (std::find(seen.begin(), seen.end(), file->path) != seen.end()) {
                // A name both tables hold: told once, of both.
                for (HeldFileChange& told : changes) {
                    if (told.path == file->path) {
                        told.checked = told.checked || file->checked;
                        (table == tolvo ? told.tolvo : told.main) = true;
                    }
                }
                continue;
            }
            seen.push_back(file->path);
            const HeldChange change = ChangeOfHeldFile(*table, place);
            if (change != HeldChange::Same) {
                changes.push_back({file->path, change, file->checked, table == main, table == tolvo, file});
            }
        }
    }
    return changes;
}
