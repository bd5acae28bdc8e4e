#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

namespace platform::file {
namespace {

std::atomic<SyncCall> g_syncCall{nullptr};

int Flush(int fd) {
    const SyncCall call = g_syncCall.load();
    return call != nullptr ? call(fd) : ::fsync(fd);
}

std::string FolderOf(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

// Temporaries are ".<name>.kvrtmp-XXXXXX": the marker keeps the clean-up off an operator's own
// ".<name>.backup" and the like. Leftovers named ".<name>.XXXXXX" by earlier versions are left alone
// for the same reason: nothing tells them from such a file.
constexpr std::string_view kTempMarker = "kvrtmp-";
constexpr std::size_t kRandom = 6;
// What a temporary's name adds to the name part: the dot before it, the dot and the marker after it,
// and the random letters.
constexpr std::size_t kTempOverhead = 1 + 1 + kTempMarker.size() + kRandom;
// A long name keeps this many hex digits of its hash after a '~' in place of its end.
constexpr std::size_t kHashDigits = 8;

// FNV-1a: the same for a name in every run and every build, so that the next run finds what a killed
// save left.
uint32_t NameHash(std::string_view name) {
    uint32_t h = 2166136261u;
    for (char c : name) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return h;
}

// The part of the temporary's name that stands for the file's: the name itself, or, when the
// temporary's name would pass NAME_MAX, its beginning (cut where a UTF-8 character begins) and a
// hash of the whole, so that files alike in their first 230-odd bytes keep temporaries of their own.
std::string TemporaryStem(std::string_view name) {
    if (name.size() + kTempOverhead <= NAME_MAX) {
        return std::string(name);
    }
    std::size_t keep = NAME_MAX - kTempOverhead - 1 - kHashDigits;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    char hash[kHashDigits + 1];
    std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(NameHash(name)));
    return std::string(name.substr(0, keep)) + "~" + hash;
}

std::string TemporaryPattern(const std::filesystem::path& path) {
    return FolderOf(path) + "/." + TemporaryStem(path.filename().string()) + "." + std::string(kTempMarker) +
           "XXXXXX";
}

// A name TemporaryPattern gave for the file of that stem, as mkostemp fills it in.
bool IsTemporaryOf(std::string_view entry, std::string_view stem) {
    const std::size_t prefix = 1 + stem.size() + 1 + kTempMarker.size();
    if (entry.size() != prefix + kRandom || entry[0] != '.' || entry.substr(1, stem.size()) != stem ||
        entry[stem.size() + 1] != '.' || entry.substr(stem.size() + 2, kTempMarker.size()) != kTempMarker) {
        return false;
    }
    for (char c : entry.substr(prefix)) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

// A save holds a lock on its temporary until the rename: one nobody holds was left by a killed save.
void RemoveStaleTemporaries(const std::filesystem::path& path) {
    const std::string folder = FolderOf(path);
    const std::string stem = TemporaryStem(path.filename().string());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!IsTemporaryOf(entry, stem)) {
            continue;
        }
        const std::string full = folder + "/" + entry;
        const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        struct stat now {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(full.c_str(), &now) == 0 &&
            now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
            ::unlink(full.c_str());
        }
        ::close(fd);
    }
}

// The file a save of `path` replaces: a followed link's target.
std::filesystem::path SaveTarget(const std::filesystem::path& path, bool followLink, std::error_code& ec) {
    ec.clear();
    std::error_code none; // a name that is not there is no link
    if (followLink && std::filesystem::is_symlink(path, none)) {
        return std::filesystem::weakly_canonical(path, ec);
    }
    return path;
}

// The rename puts a regular file in place of whatever has the name: only a regular file (or the link
// itself, when links are not followed) may be replaced, never a device, a FIFO or a folder. A settings
// file that is a link to /dev/zero must not cost the machine its /dev/zero.
bool Replaceable(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        return true; // a missing name, or one the create below reports on
    }
    errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
    return false;
}

// A temporary being written: `fd` writes it, `lock` keeps it locked until it is renamed or removed.
struct Temporary {
    std::string name;
    int fd = -1;
    int lock = -1;

    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() { Discard(); }

    bool Create(const std::filesystem::path& path) {
        if (!Replaceable(path)) {
            return false;
        }
        RemoveStaleTemporaries(path);
        // A cleaner of another save may take a new file for a stale one in the instant before it is
        // locked; such a file is given up and another made.
        for (int attempt = 0; attempt < 3; ++attempt) {
            name = TemporaryPattern(path);
            // mkostemp creates with O_EXCL and mode 0600: nobody else can read the file while it is written.
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) {
                name.clear();
                return false;
            }
            struct stat st {};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
                lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (lock >= 0) {
                    return true;
                }
                Discard();
                return false;
            }
            ::close(fd);
            fd = -1;
            name.clear();
        }
        return false;
    }
    // Mode, bytes, flush and close; the step that failed, if one did.
    std::optional<WriteStep> Write(std::string_view data, mode_t mode, Sync sync, struct stat* written) {
        std::optional<WriteStep> failed;
        if (::fchmod(fd, mode) != 0 || !WriteAll(fd, data.data(), data.size()) ||
            (sync == Sync::Yes && Flush(fd) != 0) || (written != nullptr && ::fstat(fd, written) != 0)) {
            failed = WriteStep::Write;
        }
        const int saved = errno;
        // A close can report a write the file system could not keep (NFS): the rename waits for it.
        const bool closed = ::close(fd) == 0;
        fd = -1;
        if (failed) {
            errno = saved;
        } else if (!closed) {
            failed = WriteStep::Close;
        }
        return failed;
    }
    // The file is in place (renamed) or given to the caller: nothing to remove any more.
    void Keep() {
        name.clear();
        Discard();
    }
    // Leaves errno as the failure that led here set it.
    void Discard() {
        const int saved = errno;
        if (!name.empty()) {
            ::unlink(name.c_str());
            name.clear();
        }
        for (int* d : {&fd, &lock}) {
            if (*d >= 0) {
                ::close(*d);
                *d = -1;
            }
        }
        errno = saved;
    }
};

} // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view data, int mode, Sync sync,
                 bool followLink, struct stat* written, WriteFailure* failure) {
    auto fail = [failure](WriteStep step) {
        if (failure != nullptr) {
            *failure = {step, errno != 0 ? errno : EIO};
        }
        return false;
    };
    errno = 0;
    std::error_code ec;
    const std::filesystem::path target = SaveTarget(path, followLink, ec);
    if (ec) {
        errno = ec.value();
        return fail(WriteStep::Create);
    }
    mode_t finalMode = 0644;
    if (mode >= 0) {
        finalMode = static_cast<mode_t>(mode);
    } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
        finalMode = st.st_mode & 07777;
    }
    Temporary temp;
    if (!temp.Create(target)) {
        return fail(WriteStep::Create);
    }
    if (const std::optional<WriteStep> failed = temp.Write(data, finalMode, sync, written)) {
        return fail(*failed);
    }
    if (::rename(temp.name.c_str(), target.c_str()) != 0) {
        return fail(WriteStep::Rename);
    }
    temp.Keep();
    // The rename is a change of the folder: without this it may not outlive a power loss.
    if (sync == Sync::Yes && !SyncFolder(target)) {
        return fail(WriteStep::Folder);
    }
    return true;
}

struct PendingFile::Temp : Temporary {};

PendingFile::PendingFile() = default;

PendingFile::~PendingFile() {
    Discard();
}

bool PendingFile::Open(const std::filesystem::path& path, mode_t mode) {
    Discard();
    error_ = 0;
    path_ = path;
    mode_ = mode;
    auto temp = std::make_unique<Temp>();
    errno = 0;
    if (!temp->Create(path)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    temp_ = std::move(temp);
    return true;
}

bool PendingFile::IsOpen() const {
    return temp_ != nullptr && temp_->fd >= 0;
}

bool PendingFile::Append(const void* data, std::size_t size) {
    if (!IsOpen()) {
        error_ = EBADF;
        return false;
    }
    errno = 0;
    if (!WriteAll(temp_->fd, data, size)) {
        error_ = errno != 0 ? errno : EIO;
        Discard();
        return false;
    }
    return true;
}

bool PendingFile::Finish(Sync sync) {
    if (!IsOpen()) {
        error_ = EBADF;
        return false;
    }
    errno = 0;
    if (temp_->Write({}, mode_, sync, nullptr)) {
        error_ = errno != 0 ? errno : EIO;
        Discard();
        return false;
    }
    return true;
}

bool PendingFile::Commit() {
    if (!Finish(Sync::No)) {
        return false;
    }
    if (::rename(temp_->name.c_str(), path_.c_str()) != 0) {
        error_ = errno != 0 ? errno : EIO;
        Discard();
        return false;
    }
    Placed();
    return true;
}

const std::string& PendingFile::TempName() const {
    static const std::string kNone;
    return temp_ != nullptr ? temp_->name : kNone;
}

void PendingFile::Placed() {
    if (temp_ != nullptr) {
        temp_->Keep();
        temp_.reset();
    }
}

void PendingFile::Discard() {
    temp_.reset(); // the temporary's destructor removes it
}

void RemoveKilledSaveTemporaries(const std::filesystem::path& path, bool followLink) {
    std::error_code ec;
    const std::filesystem::path target = SaveTarget(path, followLink, ec);
    if (!ec) {
        RemoveStaleTemporaries(target);
    }
}

bool SyncFolder(const std::filesystem::path& path) {
    const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = Flush(fd) == 0;
    ::close(fd);
    return ok;
}

void SetSyncCallForTesting(SyncCall call) {
    g_syncCall.store(call);
}

} // namespace platform::file
