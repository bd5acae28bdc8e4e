#include "app_target/source/HeldRelease.h"

#include "app_target/source/Crc.h"
#include "app_target/source/Md5.h"
#include "app_target/source/TableFile.h"
#include "platform/file/HeldCopy.h"
#include "platform/text/Hex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using platform::file::Fd;

constexpr std::size_t kSumPiece = std::size_t{1} << 20;
// How often a sum says how far it is.
constexpr std::uint64_t kReportPiece = std::uint64_t{32} << 20;
constexpr uint64_t kCrcLengthMax = 0xFFFFFFFFu;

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
    bool At(uint64_t covered) {
        const uint64_t now = base_ + std::min(covered, piece_);
        if (now <= done_) {
            return true;
        }
        done_ = now;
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
    platform::file::FileIdentity found{};
    uint64_t size = 0;
    std::vector<fs::path> folders; // its own, then the fallback folders
    bool md5 = false;
    std::vector<int> crcKinds;
    // What the hold made of it.
    Fd copy;
    uint64_t heldSize = 0;
    std::optional<std::string> digest;
    std::map<int, std::pair<uint32_t, int>> crcs;
    int readError = 0; // it opened but does not read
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
        Work work(progress_, release, total);
        ReleaseHold hold;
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
                l.file->why = std::string("cannot be read: ") + std::strerror(error);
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
            if (read >= told + kReportPiece) {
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
        Fd fd = OpenTableFile(folder, stored, file->path, file->why, st, file->result);
        Named named;
        if (!fd.Valid()) {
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
        s.found = found;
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

    // The source that is the file `found` (by its device and inode), or -1.
    int SourceOf(const platform::file::FileIdentity& found) const {
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].found.dev == found.dev && sources_[i].found.ino == found.ino) {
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
            Fd fd = OpenTableFile(plan.ownFolder, entry.path, file->path, file->why, st, file->result);
            ListNamed named;
            if (!fd.Valid()) {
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
        std::vector<platform::file::HoldFailure> failures;
        int readError = 0;
        s.copy = platform::file::HoldCopy(s.fd.Get(), s.folders, failures, readError,
                                          [&](uint64_t covered) { return work.At(covered); });
        if (readError == ECANCELED) {
            hold.end = ReleaseHold::End::Cancelled;
            return false;
        }
        if (readError != 0) {
            // As for a file that does not open: named wherever it is asked for.
            s.readError = readError;
            work.Finish();
            work.Start(s.path, s.SumBytes());
            work.Finish();
            return true;
        }
        if (!s.copy.Valid()) {
            hold.end = ReleaseHold::End::NoRoom;
            hold.file = s.path;
            hold.size = s.size;
            for (const platform::file::HoldFailure& f : failures) {
                hold.folders.push_back({f.folder, f.error, f.noUnnamedFiles});
            }
            return false;
        }
        work.Finish();
        struct stat held {};
        if (::fstat(s.copy.Get(), &held) != 0) {
            return Unreadable(s, errno, hold);
        }
        s.heldSize = static_cast<uint64_t>(held.st_size);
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
        for (const auto& [kind, crc] : s.crcs) {
            if (crc.second < 0) {
                hold.end = ReleaseHold::End::CrcTooLong;
                hold.file = s.path;
                hold.size = s.heldSize;
                return false;
            }
        }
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
            if (at >= told + kReportPiece) {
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
            s.crcs[crc.kind] = {crc.sum.Register(), crc.length <= kCrcLengthMax
                                                        ? static_cast<int>(static_cast<uint32_t>(crc.length))
                                                        : -1};
        }
        return 0;
    }

    // After a refusal, every copy let go: what the release still needs in each folder that lacked room
    // for the refused file.
    void MeasureRoom(ReleaseHold& hold) {
        for (Source& s : sources_) {
            s.copy = Fd();
        }
        for (const FolderTried& tried : hold.folders) {
            if (tried.error != ENOSPC && tried.error != EDQUOT) {
                continue;
            }
            const std::optional<platform::file::FolderRoom> room = platform::file::RoomOf(tried.folder);
            if (!room) {
                continue;
            }
            uint64_t need = 0;
            for (const Source& s : sources_) {
                if (s.readError == 0 &&
                    std::find(s.folders.begin(), s.folders.end(), tried.folder) != s.folders.end()) {
                    need += room->Blocks(platform::file::DataBytes(s.fd.Get(), s.size));
                }
            }
            if (need > room->free) {
                hold.room.push_back({tried.folder, need - room->free});
            }
        }
    }

    std::shared_ptr<HeldFile> HeldOf(Source& s, int crcKind) {
        if (!s.held) {
            s.held = std::make_shared<HeldFile>();
            HeldFile& f = *s.held;
            f.path = s.path;
            f.found = s.found;
            if (s.readError != 0) {
                f.why = std::string("cannot be read: ") + std::strerror(s.readError);
                f.result = {platform::file::ReadStatus::Failed, s.readError};
                f.size = s.size;
            } else {
                f.copy = std::move(s.copy);
                f.size = s.heldSize;
                f.md5 = s.digest;
                // The first CRC asked of it; each entry takes its own from its HeldEntry.
                const int kind = crcKind >= 0 ? crcKind : s.crcKinds.empty() ? -1 : s.crcKinds.front();
                if (const auto crc = s.crcs.find(kind); crc != s.crcs.end()) {
                    f.crc = crc->second.first;
                    f.crcLength = crc->second.second;
                }
            }
        }
        return s.held;
    }

    SharedHeldFile FileOf(const Named& named) {
        return named.source >= 0 ? HeldOf(sources_[static_cast<std::size_t>(named.source)], named.crcKind)
                                 : named.unopened;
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
                        list->source >= 0     ? HeldOf(sources_[static_cast<std::size_t>(list->source)], -1)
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

ReleaseToHold OneTableToHold(const std::string& folder,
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

ReleaseHold HoldWholeRelease(const ReleaseToHold& what, const HoldProgress& progress) {
    return ReleaseHolder(what, progress).Run();
}

std::string HoldProblem(const ReleaseHold& hold) {
    const std::string size = std::to_string(hold.size) + (hold.size == 1 ? " byte" : " bytes");
    switch (hold.end) {
    case ReleaseHold::End::Held:
        return {};
    case ReleaseHold::End::Cancelled:
        return "START's hold of the release was cancelled";
    case ReleaseHold::End::CopyUnreadable:
        return "START cannot read back its copy of " + hold.file + ": " + std::strerror(hold.error);
    case ReleaseHold::End::CrcTooLong:
        return "START cannot take the CRC of " + hold.file + ": it holds more than 4 GiB to check";
    case ReleaseHold::End::NoRoom:
        break;
    }
    std::string text = "START cannot hold " + hold.file + " (" + size + ") for the run:";
    for (const FolderTried& f : hold.folders) {
        text += " " + f.folder.string() + ": " +
                (f.noUnnamedFiles ? std::string("its file system takes no unnamed file")
                                  : std::strerror(f.error)) +
                ";";
    }
    text.back() = '.';
    return text;
}

std::string HoldTableFile(const std::string& folder, const std::string& stored, int id, const HoldAsk& ask,
                          SharedHeldFile& out) {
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
    return HoldProblem(hold);
}

std::string HoldTable(const std::string& folder, const std::array<CPartition, kPartitionSlots>& entries,
                      const std::string* bootFile, const HoldAsk& ask, HeldTable& out) {
    const ReleaseHold hold = HoldWholeRelease(OneTableToHold(folder, entries, bootFile, ask));
    out.images = {};
    out.boot.reset();
    if (hold.Held()) {
        out.images = hold.main.release->images;
        out.boot = hold.main.release->boot;
    }
    return HoldProblem(hold);
}

std::optional<std::string> Md5OfOpened(int fd, int& error) {
    return ReleaseHolder::Md5Of(fd, error, [](uint64_t) { return true; });
}
