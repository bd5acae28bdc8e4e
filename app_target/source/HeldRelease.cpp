#include "app_target/source/HeldRelease.h"

#include "app_target/source/Crc.h"
#include "app_target/source/Md5.h"
#include "app_target/source/TableFile.h"
#include "app_target/source/TargetConfig.h"
#include "platform/file/HeldCopy.h"
#include "platform/path/Path.h"
#include "platform/text/Hex.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using platform::file::Fd;

constexpr std::size_t kSumPiece = std::size_t{1} << 20;
using platform::file::kHoldReportPiece;
// The bytes a CRC covers go to the phone as 32 bits.
constexpr uint64_t kCrcLengthMax = 0xFFFFFFFFu;
// Copies of a file whose identity moves each time, before START gives up on it.
constexpr int kCopies = 3;

std::string Digest(Md5Context& context) {
    std::array<uint8_t, 16> digest{};
    if (!MD5Final(context, digest)) {
        return {};
    }
    return platform::text::HexLower(digest);
}

// A folder as one name, whatever separator ends it.
fs::path Plain(const fs::path& folder) {
    fs::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) {
        p = p.parent_path();
    }
    return p;
}

// The CRC START takes of an image: of its whole bytes (page 0), or of the pages alone of a page+spare
// image (id 0x71 and up) for a page size P, each followed by P/32 spare bytes.
int CrcKind(const std::optional<int>& pageSize, int id) {
    const int page = pageSize.value_or(0);
    return page > 0 && IsPageSpareImage(id) ? page : 0;
}

// One CRC in the making over the read of a copy.
struct CrcSum {
    int kind = 0;
    uint64_t unit = 1; // bytes of a page and its spare
    uint64_t data = 1; // of them, the bytes that count
    uint64_t end = 0;  // the bytes of the file the pages lie in: whole units only
    uint64_t length = 0;
    Crc sum;

    CrcSum(int pageKind, uint64_t size) : kind(pageKind) {
        if (kind > 0) {
            unit = static_cast<uint64_t>(kind) + static_cast<uint64_t>(kind / 32);
            data = static_cast<uint64_t>(kind);
        }
        end = size / unit * unit;
        length = size / unit * data;
        sum.Update({}, true);
    }
    // The bytes the CRC of a kind covers in a file of `size` bytes.
    static uint64_t Length(int pageKind, uint64_t size) { return CrcSum(pageKind, size).length; }
    void Feed(const uint8_t* bytes, uint64_t n, uint64_t at) {
        const uint64_t stop = std::min(at + n, end);
        if (kind == 0) {
            if (at < stop) {
                sum.Update(std::span<const uint8_t>(bytes, static_cast<std::size_t>(stop - at)));
            }
            return;
        }
        for (uint64_t pos = at; pos < stop;) {
            const uint64_t inUnit = pos % unit;
            if (inUnit >= data) {
                pos += unit - inUnit;
                continue;
            }
            const uint64_t take = std::min(data - inUnit, stop - pos);
            sum.Update(std::span<const uint8_t>(bytes + (pos - at), static_cast<std::size_t>(take)));
            pos += take;
        }
    }
};

// The hold's count of work (each file's copy and sums, and the reads of the lists' own files), shown
// as bytes of the release.
class Work {
public:
    Work(const HoldProgress& progress, uint64_t releaseBytes, uint64_t total)
        : progress_(progress), release_(releaseBytes), total_(total) {}
    // A new piece of work of `bytes`, for `name`; false to stop.
    bool Start(const std::string& name, uint64_t bytes) {
        name_ = name;
        base_ = done_;
        piece_ = bytes;
        return Tell();
    }
    // `covered` bytes of the piece are done; false to stop.
    // A copy taken again covers its bytes again: the progress stays where it was until it passes it, and
    // still asks whether to go on.
    bool At(uint64_t covered) {
        done_ = std::max(done_, base_ + std::min(covered, piece_));
        return Tell();
    }
    bool Finish() { return At(piece_); }

private:
    bool Tell() {
        if (!progress_) {
            return true;
        }
        const uint64_t shown = total_ == 0       ? 0
                               : done_ >= total_ ? release_
                                                 : static_cast<uint64_t>(static_cast<long double>(release_) *
                                                                         static_cast<long double>(done_) /
                                                                         static_cast<long double>(total_));
        return progress_(name_, std::min(shown, release_), release_);
    }

    const HoldProgress& progress_;
    uint64_t release_;
    uint64_t total_;
    std::string name_;
    uint64_t done_ = 0;
    uint64_t base_ = 0;
    uint64_t piece_ = 0;
};

// One file of the release, held once however often it is named.
struct Source {
    std::string path;
    Fd fd;
    // The version of the file the copy is to hold: its identity at the open, or when it was copied again.
    platform::file::SeenIdentity seen;
    uint64_t size = 0;             // as it states
    std::vector<fs::path> folders; // its own, then the fallback folders
    bool md5 = false;
    std::vector<int> crcKinds;
    // What the hold made of it.
    Fd copy;
    uint64_t heldSize = 0;
    uint64_t read = 0; // the most a copy read of it, when it gave more than it states
    std::optional<std::string> digest;
    std::map<int, std::pair<uint32_t, uint32_t>> crcs; // CRC and the bytes it covers, by kind
    int readError = 0;                                 // it opened but does not read
    std::shared_ptr<HeldFile> held;

    uint64_t SumBytes() const { return md5 || !crcKinds.empty() ? size : 0; }
};

// A file of a table's own folder that its MD5 check compares in place of an image held from the other
// folder, and that is no file of the release.
struct ListOnly {
    std::shared_ptr<HeldFile> file;
    Fd fd;
    uint64_t size = 0;
};

// Where an entry's files lie: the index of its source, or its file when none opened.
struct Named {
    int source = -1;
    std::shared_ptr<HeldFile> unopened;
    int crcKind = -1; // the CRC its table asked for, if any
};
struct ListNamed {
    int source = -1; // the file is the release's
    int listOnly = -1;
    std::shared_ptr<HeldFile> unopened;
};

struct TablePlan {
    const TableToHold* ask = nullptr;
    std::string ownFolder;
    std::array<std::optional<Named>, kPartitionSlots> images;
    std::array<std::optional<ListNamed>, kPartitionSlots> lists;
    std::optional<Named> boot;
};

class ReleaseHolder {
public:
    ReleaseHolder(const ReleaseToHold& what, const HoldProgress& progress)
        : what_(what), progress_(progress) {}

    ReleaseHold Run() {
        plans_[0] = {&what_.main, what_.mainFolder, {}, {}, {}};
        if (what_.tolvo) {
            plans_[1] = {&*what_.tolvo, what_.tolvoFolder, {}, {}, {}};
        }
        for (TablePlan& plan : plans_) {
            if (plan.ask != nullptr) {
                OpenTable(plan);
            }
        }
        for (TablePlan& plan : plans_) {
            if (plan.ask != nullptr && plan.ask->md5) {
                OpenLists(plan);
            }
        }
        uint64_t release = 0;
        uint64_t total = 0;
        for (const Source& s : sources_) {
            release += s.size;
            total += s.size + s.SumBytes();
        }
        for (const ListOnly& l : lists_) {
            total += l.size;
        }
        ReleaseHold hold;
        // A CRC past what the phone is told is known from the size: no byte is read for it.
        for (const Source& s : sources_) {
            for (const int kind : s.crcKinds) {
                if (CrcSum::Length(kind, s.size) > kCrcLengthMax) {
                    hold.end = ReleaseHold::End::CrcTooLong;
                    hold.file = s.path;
                    hold.size = s.size;
                    return hold;
                }
            }
        }
        for (const RoomToKeep& k : what_.keep) {
            if (const std::optional<dev_t> fileSystem = platform::file::FileSystemOf(k.folder)) {
                keep_.push_back({*fileSystem, k.bytes});
            }
        }
        Work work(progress_, release, total);
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            if (!HoldSource(sources_[i], work, hold)) {
                if (hold.end == ReleaseHold::End::NoRoom) {
                    MeasureRoom(hold);
                }
                return hold;
            }
        }
        for (ListOnly& l : lists_) {
            if (!work.Start(l.file->path, l.size)) {
                hold.end = ReleaseHold::End::Cancelled;
                return hold;
            }
            int error = 0;
            bool cancelled = false;
            l.file->md5 = Md5Of(l.fd.Get(), error, [&](uint64_t covered) {
                cancelled = !work.At(covered);
                return !cancelled;
            });
            if (cancelled) {
                hold.end = ReleaseHold::End::Cancelled;
                return hold;
            }
            if (!l.file->md5) {
                // As for a file that does not open: its list line must then be all zeros.
                l.file->result = {platform::file::ReadStatus::Failed, error};
            }
            work.Finish();
        }
        Give(hold);
        return hold;
    }

    // The MD5 of an open file from its position to its end, telling `covered` as it reads.
    template <class Tell>
    static std::optional<std::string> Md5Of(int fd, int& error, Tell tell) {
        Md5Context context;
        MD5Init(context);
        std::vector<char> piece(kSumPiece);
        uint64_t read = 0;
        uint64_t told = 0;
        for (long n = 1; n > 0;) {
            n = platform::file::ReadUpTo(fd, piece.data(), piece.size());
            if (n < 0) {
                error = errno;
                return std::nullopt;
            }
            MD5Update(context, piece.data(), static_cast<std::size_t>(n));
            read += static_cast<uint64_t>(n);
            if (read >= told + kHoldReportPiece) {
                told = read;
                if (!tell(read)) {
                    error = ECANCELED;
                    return std::nullopt;
                }
            }
        }
        std::string digest = Digest(context);
        if (digest.empty()) {
            error = EIO;
            return std::nullopt;
        }
        return digest;
    }

private:
    // The file `stored` names under `folder`: a source of the release (one per device and inode), or
    // its file that did not open.
    Named Open(const std::string& folder, const std::string& stored) {
        auto file = std::make_shared<HeldFile>();
        struct stat st {};
        std::string why;
        const int64_t seenAt = platform::file::FileIdentity::Now();
        Fd fd = OpenTableFile(folder, stored, file->path, why, st, file->result);
        Named named;
        if (!fd.Valid()) {
            file->name = NameOf(stored);
            named.unopened = std::move(file);
            return named;
        }
        const platform::file::FileIdentity found = platform::file::FileIdentity::Of(st);
        if (named.source = SourceOf(found); named.source >= 0) {
            return named;
        }
        Source& s = sources_.emplace_back();
        s.path = file->path;
        s.fd = std::move(fd);
        s.seen = {found, seenAt};
        s.size = static_cast<uint64_t>(st.st_size);
        s.folders.push_back(Plain(fs::path(s.path).parent_path()));
        for (const fs::path& place : what_.places) {
            const fs::path plain = Plain(place);
            if (std::find(s.folders.begin(), s.folders.end(), plain) == s.folders.end()) {
                s.folders.push_back(plain);
            }
        }
        named.source = static_cast<int>(sources_.size() - 1);
        return named;
    }

    static HeldFileName NameOf(const std::string& stored) {
        if (UnusableTableName(stored).empty()) {
            return HeldFileName::Usable;
        }
        return stored.empty() ? HeldFileName::Empty : HeldFileName::LeadsOut;
    }

    // The source that is the file `found` (by its device and inode), or -1.
    int SourceOf(const platform::file::FileIdentity& found) const {
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            const platform::file::FileIdentity& known = sources_[i].seen.identity;
            if (known.dev == found.dev && known.ino == found.ino) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    const std::string& FolderOf(const CPartition& entry) const {
        return entry.tolvo == 1 ? what_.tolvoFolder : what_.mainFolder;
    }

    void OpenTable(TablePlan& plan) {
        const TableToHold& ask = *plan.ask;
        for (int i = 1; i < kPartitionSlots; ++i) {
            const CPartition& entry = ask.entries[static_cast<std::size_t>(i)];
            if (entry.index == -1) {
                continue;
            }
            Named named = Open(FolderOf(entry), entry.path);
            if (named.source >= 0) {
                Source& s = sources_[static_cast<std::size_t>(named.source)];
                s.md5 = s.md5 || ask.md5;
                if (ask.crcPageSize) {
                    named.crcKind = CrcKind(ask.crcPageSize, entry.id);
                    if (std::find(s.crcKinds.begin(), s.crcKinds.end(), named.crcKind) == s.crcKinds.end()) {
                        s.crcKinds.push_back(named.crcKind);
                    }
                }
            }
            plan.images[static_cast<std::size_t>(i)] = std::move(named);
        }
        if (ask.bootFile) {
            Named named = Open(what_.mainFolder, *ask.bootFile);
            if (named.source >= 0) {
                Source& s = sources_[static_cast<std::size_t>(named.source)];
                s.md5 = s.md5 || ask.md5;
            }
            plan.boot = std::move(named);
        }
    }

    // The files of the table's own folder its list is compared with, for each entry held from the
    // other folder: read by the same bounded open.
    void OpenLists(TablePlan& plan) {
        for (int i = 1; i < kPartitionSlots; ++i) {
            const CPartition& entry = plan.ask->entries[static_cast<std::size_t>(i)];
            if (entry.index == -1 || FolderOf(entry) == plan.ownFolder) {
                continue;
            }
            auto file = std::make_shared<HeldFile>();
            struct stat st {};
            std::string why;
            Fd fd = OpenTableFile(plan.ownFolder, entry.path, file->path, why, st, file->result);
            ListNamed named;
            if (!fd.Valid()) {
                file->name = NameOf(entry.path);
                named.unopened = std::move(file);
            } else {
                const platform::file::FileIdentity found = platform::file::FileIdentity::Of(st);
                if (named.source = SourceOf(found); named.source >= 0) {
                    sources_[static_cast<std::size_t>(named.source)].md5 = true;
                } else {
                    file->found = found;
                    lists_.push_back({std::move(file), std::move(fd), static_cast<uint64_t>(st.st_size)});
                    named.listOnly = static_cast<int>(lists_.size() - 1);
                }
            }
            plan.lists[static_cast<std::size_t>(i)] = std::move(named);
        }
    }

    // Copies and sums one source; false when the hold ends here (`hold` says how).
    bool HoldSource(Source& s, Work& work, ReleaseHold& hold) {
        if (!work.Start(s.path, s.size)) {
            hold.end = ReleaseHold::End::Cancelled;
            return false;
        }
        platform::file::CopyAsk ask;
        ask.progress = [&](uint64_t covered) { return work.At(covered); };
        ask.keep = keep_;
        for (int copies = 1;; ++copies) {
            // A copy begun within the tick of the file's last change could miss a write in that tick.
            if (!platform::file::WaitPastLastChange(s.seen.identity, [&] { return work.At(0); })) {
                hold.end = ReleaseHold::End::Cancelled;
                return false;
            }
            if (const int error = SeeAgain(s); error != 0) {
                s.readError = error;
                return SkipUnread(s, work);
            }
            platform::file::CopyMade made = platform::file::HoldCopy(s.fd.Get(), s.folders, ask);
            if (made.read > s.size) {
                s.read = std::max(s.read, made.read);
            }
            if (made.readError == ECANCELED) {
                hold.end = ReleaseHold::End::Cancelled;
                return false;
            }
            if (made.readError != 0) {
                // As for a file that does not open: named wherever it is asked for.
                s.readError = made.readError;
                return SkipUnread(s, work);
            }
            if (made.noEnd) {
                hold.end = ReleaseHold::End::NoEnd;
                hold.file = s.path;
                hold.size = s.size;
                hold.read = made.read;
                return false;
            }
            if (!made.copy.Valid()) {
                hold.end = ReleaseHold::End::NoRoom;
                hold.file = s.path;
                hold.size = s.size;
                hold.read = made.read;
                for (const platform::file::HoldFailure& f : made.failures) {
                    hold.folders.push_back({f.folder, f.error, f.noUnnamedFiles});
                }
                return false;
            }
            // One version of the file: the one whose identity held from before the copy to after it.
            struct stat after {};
            if (::fstat(s.fd.Get(), &after) != 0) {
                s.readError = errno;
                return SkipUnread(s, work);
            }
            const platform::file::FileIdentity now = platform::file::FileIdentity::Of(after);
            if (platform::file::OneVersionRead(s.seen, now, platform::file::FileIdentity::Now())) {
                s.copy = std::move(made.copy);
                s.heldSize = made.size;
                break;
            }
            if (copies == kCopies) {
                hold.end = ReleaseHold::End::Changed;
                hold.file = s.path;
                hold.size = static_cast<uint64_t>(now.size);
                hold.copies = copies;
                return false;
            }
            // Copied again, of the version it holds now.
            s.seen = {now, platform::file::FileIdentity::Now()};
        }
        work.Finish();
        if (!work.Start(s.path, s.SumBytes())) {
            hold.end = ReleaseHold::End::Cancelled;
            return false;
        }
        if (const int error = Sum(s, work); error != 0) {
            if (error == ECANCELED) {
                hold.end = ReleaseHold::End::Cancelled;
                return false;
            }
            return Unreadable(s, error, hold);
        }
        for (const int kind : s.crcKinds) {
            if (CrcSum::Length(kind, s.heldSize) > kCrcLengthMax) {
                // It gave more than it stated.
                hold.end = ReleaseHold::End::CrcTooLong;
                hold.file = s.path;
                hold.size = s.size;
                hold.read = s.heldSize;
                return false;
            }
        }
        work.Finish();
        return true;
    }

    // The version of the source a copy begun now takes (the one it was opened at, or a later one:
    // nothing read it yet); errno or 0.
    static int SeeAgain(Source& s) {
        const int64_t seenAt = platform::file::FileIdentity::Now();
        struct stat st {};
        if (::fstat(s.fd.Get(), &st) != 0) {
            return errno;
        }
        s.seen = {platform::file::FileIdentity::Of(st), seenAt};
        s.size = static_cast<uint64_t>(st.st_size);
        return 0;
    }

    // A source that does not read: its work is done, the hold goes on.
    static bool SkipUnread(Source& s, Work& work) {
        s.copy = Fd();
        work.Finish();
        work.Start(s.path, s.SumBytes());
        work.Finish();
        return true;
    }

    static bool Unreadable(const Source& s, int error, ReleaseHold& hold) {
        hold.end = ReleaseHold::End::CopyUnreadable;
        hold.file = s.path;
        hold.size = s.heldSize;
        hold.error = error;
        return false;
    }

    // The sums asked of a source, in one read of its copy; errno or 0 (ECANCELED: stopped).
    static int Sum(Source& s, Work& work) {
        if (!s.md5 && s.crcKinds.empty()) {
            return 0;
        }
        std::vector<CrcSum> crcs;
        for (const int kind : s.crcKinds) {
            crcs.emplace_back(kind, s.heldSize);
        }
        std::vector<char> buffer(kSumPiece);
        Md5Context md5;
        MD5Init(md5);
        uint64_t told = 0;
        for (uint64_t at = 0; at < s.heldSize;) {
            const auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), s.heldSize - at));
            const long n = platform::file::ReadAt(s.copy.Get(), buffer.data(), want, at);
            if (n < 0) {
                return errno;
            }
            if (static_cast<std::size_t>(n) != want) {
                return EIO; // nobody shortens the copy
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
            if (s.md5) {
                MD5Update(md5, bytes, want);
            }
            for (CrcSum& crc : crcs) {
                crc.Feed(bytes, want, at);
            }
            at += want;
            if (at >= told + kHoldReportPiece) {
                told = at;
                if (!work.At(at)) {
                    return ECANCELED;
                }
            }
        }
        if (s.md5) {
            s.digest = Digest(md5);
            if (s.digest->empty()) {
                return EIO;
            }
        }
        for (const CrcSum& crc : crcs) {
            s.crcs[crc.kind] = {crc.sum.Register(),
                                static_cast<uint32_t>(std::min<uint64_t>(crc.length, kCrcLengthMax))};
        }
        return 0;
    }

    // One file system the release may be copied in, as the room of a refusal counts it.
    struct FileSystem {
        dev_t id = 0;
        platform::file::FolderRoom room;
        uint64_t keep = 0;
    };

    // After a refusal for room, every copy let go: for each file system the refused file found full, what
    // it still lacks for the whole release, its copies placed as the hold places them (each in the first
    // of its folders with room for it and what the run keeps there) with that one file system taking
    // whatever comes to it. Freeing that much there lets the next hold take the release.
    void MeasureRoom(ReleaseHold& hold) {
        for (Source& s : sources_) {
            s.copy = Fd();
        }
        std::map<fs::path, std::optional<dev_t>> folderSystems;
        std::map<dev_t, FileSystem> systems;
        for (const Source& s : sources_) {
            for (const fs::path& folder : s.folders) {
                if (folderSystems.count(folder) != 0) {
                    continue;
                }
                std::optional<dev_t> id = platform::file::FileSystemOf(folder);
                const std::optional<platform::file::FolderRoom> room =
                    id ? platform::file::RoomOf(folder) : std::nullopt;
                if (!room) {
                    id.reset();
                } else if (systems.count(*id) == 0) {
                    systems[*id] = {*id, *room, platform::file::KeptIn(keep_, *id)};
                }
                folderSystems[folder] = id;
            }
        }
        // A folder that failed for the refused file for another reason than room takes no copy.
        for (const FolderTried& tried : hold.folders) {
            if (tried.error != ENOSPC && tried.error != EDQUOT) {
                folderSystems[tried.folder].reset();
            }
        }
        std::vector<dev_t> full;
        for (const FolderTried& tried : hold.folders) {
            const std::optional<dev_t> id = folderSystems[tried.folder];
            if (!id || (tried.error != ENOSPC && tried.error != EDQUOT)) {
                continue;
            }
            const auto at = std::find(full.begin(), full.end(), *id);
            const std::size_t index = static_cast<std::size_t>(at - full.begin());
            if (at == full.end()) {
                full.push_back(*id);
                hold.room.emplace_back();
            }
            hold.room[index].folders.push_back(tried.folder);
        }
        std::vector<RoomLacking> lacking;
        for (std::size_t i = 0; i < full.size(); ++i) {
            std::map<dev_t, FileSystem> free = systems;
            const FileSystem& taker = systems[full[i]];
            uint64_t taken = 0;
            bool placedAll = true;
            bool atLeast = false;
            for (const Source& s : sources_) {
                if (s.readError != 0) {
                    continue;
                }
                const uint64_t bytes = std::max(platform::file::DataBytes(s.fd.Get(), s.size), s.read);
                bool placed = false;
                for (const fs::path& folder : s.folders) {
                    const std::optional<dev_t> id = folderSystems[folder];
                    if (!id) {
                        continue;
                    }
                    FileSystem& fsys = free[*id];
                    const uint64_t blocks = fsys.room.Blocks(bytes);
                    if (*id == taker.id) {
                        taken += blocks;
                        atLeast = atLeast || s.read > s.size;
                        placed = true;
                        break;
                    }
                    if (fsys.room.free >= blocks + fsys.keep) {
                        fsys.room.free -= blocks;
                        placed = true;
                        break;
                    }
                }
                placedAll = placedAll && placed;
            }
            const uint64_t need = taken + taker.keep;
            if (placedAll && need > taker.room.free) {
                RoomLacking room = hold.room[i];
                room.bytes = need - taker.room.free;
                room.atLeast = atLeast;
                lacking.push_back(std::move(room));
            }
        }
        hold.room = std::move(lacking);
    }

    std::shared_ptr<HeldFile> HeldOf(Source& s) {
        if (!s.held) {
            s.held = std::make_shared<HeldFile>();
            HeldFile& f = *s.held;
            f.path = s.path;
            f.found = s.seen.identity;
            if (s.readError != 0) {
                f.result = {platform::file::ReadStatus::Failed, s.readError};
                f.size = s.size;
            } else {
                f.copy = std::move(s.copy);
                f.size = s.heldSize;
                f.md5 = s.digest;
            }
        }
        return s.held;
    }

    SharedHeldFile FileOf(const Named& named) {
        return named.source >= 0 ? HeldOf(sources_[static_cast<std::size_t>(named.source)]) : named.unopened;
    }

    void Give(ReleaseHold& hold) {
        for (std::size_t t = 0; t < plans_.size(); ++t) {
            TablePlan& plan = plans_[t];
            if (plan.ask == nullptr) {
                continue;
            }
            TableHold& table = t == 0 ? hold.main : hold.tolvo.emplace();
            auto release = std::make_shared<HeldTable>();
            table.md5 = plan.ask->md5;
            table.crcPageSize = plan.ask->crcPageSize;
            table.boot = plan.ask->bootFile.has_value();
            for (int i = 1; i < kPartitionSlots; ++i) {
                const auto index = static_cast<std::size_t>(i);
                const std::optional<Named>& named = plan.images[index];
                if (!named) {
                    continue;
                }
                release->images[index] = FileOf(*named);
                HeldEntry& entry = table.entries[index];
                entry.listFile = release->images[index];
                if (named->source >= 0 && named->crcKind >= 0) {
                    const Source& s = sources_[static_cast<std::size_t>(named->source)];
                    if (const auto crc = s.crcs.find(named->crcKind); crc != s.crcs.end()) {
                        entry.crc = crc->second.first;
                        entry.crcLength = crc->second.second;
                    }
                }
                if (const std::optional<ListNamed>& list = plan.lists[index]) {
                    entry.listFile =
                        list->source >= 0     ? HeldOf(sources_[static_cast<std::size_t>(list->source)])
                        : list->listOnly >= 0 ? lists_[static_cast<std::size_t>(list->listOnly)].file
                                              : list->unopened;
                }
            }
            if (plan.boot) {
                release->boot = FileOf(*plan.boot);
            }
            table.release = std::move(release);
        }
    }

    const ReleaseToHold& what_;
    const HoldProgress& progress_;
    std::array<TablePlan, 2> plans_{};
    std::vector<Source> sources_;
    std::vector<ListOnly> lists_;
    std::vector<platform::file::KeptRoom> keep_; // what the run keeps, by file system
};

} // namespace

std::vector<const HeldFile*> HeldTable::Files() const {
    std::vector<const HeldFile*> files;
    if (boot && boot->Held()) {
        files.push_back(boot.get());
    }
    for (const SharedHeldFile& image : images) {
        if (image && image->Held()) {
            files.push_back(image.get());
        }
    }
    return files;
}

ReleaseHold HoldWholeRelease(const ReleaseToHold& what, const HoldProgress& progress) {
    return ReleaseHolder(what, progress).Run();
}

std::vector<RoomToKeep> RoomOfRun(const CTargetConfig& target, const std::filesystem::path& workDir,
                                  const std::string& mainFolder,
                                  const std::array<CPartition, kPartitionSlots>& mainEntries) {
    std::vector<RoomToKeep> room{{workDir, kRunRecordRoom}};
    const CScenario& scenario = *target.GetScenario();
    if ((scenario.GetCmdType() & CMD_TYPE_UPLOAD) == 0) {
        return room;
    }
    const int option = scenario.GetEraseUploadOption();
    if (option == ERASE_UPLOAD_CUSTOM) {
        const std::string name = target.GetUploadFile();
        room.push_back({platform::path::IsAbsoluteName(name)
                            ? fs::path(platform::path::ToNative(name)).parent_path()
                            : workDir,
                        scenario.GetLength()});
        return room;
    }
    if (option != ERASE_UPLOAD_PARTITION && option != ERASE_UPLOAD_BINARY) {
        return room;
    }
    uint64_t bytes = 0;
    for (int i = 1; i < kPartitionSlots; ++i) {
        const CPartition& p = mainEntries[static_cast<std::size_t>(i)];
        if (p.index == -1 || p.selected != 1) {
            continue;
        }
        const int size = option == ERASE_UPLOAD_PARTITION ? p.size : p.image_size;
        bytes += size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    room.push_back({mainFolder, bytes});
    return room;
}

std::optional<std::string> Md5OfOpened(int fd, int& error) {
    return ReleaseHolder::Md5Of(fd, error, [](uint64_t) { return true; });
}
