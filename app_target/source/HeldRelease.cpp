#include "app_target/source/HeldRelease.h"

#include "app_target/source/Crc.h"
#include "app_target/source/Md5.h"
#include "app_target/source/TableFile.h"
#include "platform/file/HeldCopy.h"
#include "platform/text/Hex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr std::size_t kSumPiece = std::size_t{1} << 20;
constexpr uint64_t kCrcLengthMax = 0xFFFFFFFFu;

std::string Digest(Md5Context& context) {
    std::array<uint8_t, 16> digest{};
    if (!MD5Final(context, digest)) {
        return {};
    }
    return platform::text::HexLower(digest);
}

// The sums START asked for, in one read of the copy; errno or 0.
int Sum(HeldFile& file, int id, const HoldAsk& ask) {
    if (!ask.md5 && !ask.crcPageSize) {
        return 0;
    }
    // A page+spare image: pages of P bytes, each followed by P/32 spare bytes; only whole pages count.
    const int pageSize = ask.crcPageSize.value_or(0);
    const bool pages = pageSize > 0 && id >= 0x71;
    const uint64_t unit = pages ? static_cast<uint64_t>(pageSize) + static_cast<uint64_t>(pageSize / 32) : 1;
    const uint64_t data = pages ? static_cast<uint64_t>(pageSize) : 1;
    const uint64_t crcLength = pages ? data * (file.size / unit) : file.size;
    const bool crc = ask.crcPageSize && crcLength <= kCrcLengthMax;
    // Whole units in each piece, so pages and spares lie at the same places in every buffer.
    std::vector<char> buffer(static_cast<std::size_t>(std::max<uint64_t>(kSumPiece / unit, 1) * unit));
    Md5Context md5;
    MD5Init(md5);
    Crc sum;
    sum.Update({}, true);
    uint64_t at = 0;
    uint64_t fed = 0;
    while (at < file.size) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), file.size - at));
        const long n = platform::file::ReadAt(file.copy.Get(), buffer.data(), want, at);
        if (n < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(n) != want) {
            return EIO; // nobody shortens the copy
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
        if (ask.md5) {
            MD5Update(md5, bytes, want);
        }
        if (crc && !pages) {
            sum.Update(std::span<const uint8_t>(bytes, want));
        } else if (crc) {
            for (uint64_t u = 0; u + unit <= want && fed < crcLength; u += unit) {
                sum.Update(std::span<const uint8_t>(bytes + u, static_cast<std::size_t>(data)));
                fed += data;
            }
        }
        at += want;
    }
    if (ask.md5) {
        file.md5 = Digest(md5);
        if (file.md5->empty()) {
            return EIO;
        }
    }
    if (crc) {
        file.crc = sum.Register();
        file.crcLength = static_cast<int>(static_cast<uint32_t>(crcLength));
    }
    return 0;
}

std::string Size(uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// What the operator does when no folder took a copy of `file`.
std::string CannotHold(const HeldFile& file, const std::vector<platform::file::HoldFailure>& failures) {
    std::string text = "START cannot hold " + file.path + " (" + Size(file.size) + ") for the run:";
    bool room = false;
    bool limit = false;
    for (const platform::file::HoldFailure& f : failures) {
        text += " " + f.folder.string() + ": " + std::strerror(f.error) + ";";
        room = room || f.error == ENOSPC || f.error == EDQUOT;
        limit = limit || f.error == EFBIG;
    }
    text.back() = '.';
    if (room) {
        return text + " Free " + Size(file.size) + " in one of these folders and press START again.";
    }
    if (limit) {
        return text + " The program's file-size limit (ulimit -f) is below " + Size(file.size) +
               ": raise it, start the program again and press START.";
    }
    return text + " Let the program write in one of these folders and press START again.";
}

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

std::string HoldTableFile(const std::string& folder, const std::string& stored, int id, const HoldAsk& ask,
                          SharedHeldFile& out) {
    auto file = std::make_shared<HeldFile>();
    out = file;
    struct stat st {};
    const platform::file::Fd source = OpenTableFile(folder, stored, file->path, file->why, st, file->result);
    if (!source.Valid()) {
        return {};
    }
    file->found = platform::file::FileIdentity::Of(st);
    file->size = static_cast<uint64_t>(st.st_size);
    std::vector<std::filesystem::path> places{std::filesystem::path(file->path).parent_path()};
    places.insert(places.end(), ask.places.begin(), ask.places.end());
    std::vector<platform::file::HoldFailure> failures;
    int readError = 0;
    file->copy = platform::file::HoldCopy(source.Get(), places, failures, readError);
    if (readError != 0) {
        // As for a file that does not open: named wherever it is asked for.
        file->why = std::string("cannot be read: ") + std::strerror(readError);
        file->result = {platform::file::ReadStatus::Failed, readError};
        return {};
    }
    if (!file->Held()) {
        return CannotHold(*file, failures);
    }
    struct stat held {};
    if (::fstat(file->copy.Get(), &held) != 0) {
        return "START cannot read back its copy of " + file->path + ": " + std::strerror(errno) +
               ". Press START again.";
    }
    file->size = static_cast<uint64_t>(held.st_size);
    if (const int error = Sum(*file, id, ask); error != 0) {
        return "START cannot read back its copy of " + file->path + ": " + std::strerror(error) +
               ". Press START again.";
    }
    if (ask.crcPageSize && !file->crc) {
        return "START cannot take the CRC of " + file->path + ": it holds more than 4 GiB to check.";
    }
    return {};
}

std::string HoldTable(const std::string& folder, const std::array<CPartition, kPartitionSlots>& entries,
                      const std::string* bootFile, const HoldAsk& ask, HeldTable& out) {
    for (int i = 1; i < kPartitionSlots; ++i) {
        const CPartition& entry = entries[static_cast<std::size_t>(i)];
        SharedHeldFile& held = out.images[static_cast<std::size_t>(i)];
        held.reset();
        if (entry.index == -1) {
            continue;
        }
        if (std::string refusal = HoldTableFile(folder, entry.path, entry.id, ask, held); !refusal.empty()) {
            return refusal;
        }
    }
    out.boot.reset();
    if (bootFile != nullptr) {
        // Only its MD5 is checked.
        HoldAsk boot = ask;
        boot.crcPageSize.reset();
        return HoldTableFile(folder, *bootFile, 0, boot, out.boot);
    }
    return {};
}

std::optional<std::string> Md5OfOpened(int fd, int& error) {
    Md5Context context;
    MD5Init(context);
    std::vector<char> piece(kSumPiece);
    for (long n = 1; n > 0;) {
        n = platform::file::ReadUpTo(fd, piece.data(), piece.size());
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        MD5Update(context, piece.data(), static_cast<std::size_t>(n));
    }
    std::string digest = Digest(context);
    if (digest.empty()) {
        error = EIO;
        return std::nullopt;
    }
    return digest;
}
