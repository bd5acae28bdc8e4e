/*
 * Reads a partition table file into records numbered from 1, checks their ranges and image files,
 * and runs the table dialog's logic without a window. LoadPartitionTable and OnBrowse go through
 * ReadTable, which fills the records and each one's raw values; an overlap then empties the table
 * through Reject. ShowPartitions copies the records into display slots whose ticks stay apart from
 * the records until OnOK or ReloadPartitionTable takes them over. OnInitDialog must run before
 * OnCancel, which goes back to the backup made there. CheckMd5List compares digests from the files
 * TakeHold stored, so the hold has to be taken first.
 */
#include "panel/PartitionTableModel.h"

#include "panel/HeldFileWords.h"
#include "panel/PanelText.h"

#include "app_target/source/Crc.h"
#include "app_target/source/HeldRelease.h"
#include "app_target/source/TableFile.h"
#include "platform/file/AtomicFile.h"
#include "platform/profile/Profile.h"
#include "platform/text/Hex.h"
#include "platform/ui/Dialogs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using paneltext::FolderOf;
using paneltext::Hex8;

constexpr const char* kHeaderSection = "partition_table_config_start";
// The digest a list line carries when its partition has no image; CheckMd5List accepts such a line
// without a match.
constexpr const char* kZeroDigest = "00000000000000000000000000000000";
// A list name of 20 characters or more makes ReadMd5List refuse the whole list.
constexpr std::size_t kMd5NameMax = 19;
constexpr std::size_t kMd5DigestLength = 32;
// Longer tokens are not a list's: reading stops there.
constexpr std::size_t kMd5TokenMax = 256;
// A list of 21 entries takes a few KiB: anything far larger is not one.
constexpr std::size_t kMd5ListLimit = std::size_t{1} << 20;
// One past the highest 32-bit offset: a partition may end exactly here but not beyond.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

const std::vector<platform::ui::FileFilter> kTableFilters = {
    {"Partition Table Files (*.ptt)", "*.ptt"},
    {"All Files (*.*)", "*.*"},
};

// The operator's line about the image of partition `index`: "<file> of partition 3 (CALIB): <why>".
std::string ImageLine(int index, const CPartition& partition, const std::string& shown,
                      const std::string& why) {
    // With an empty `shown` the line starts with "Partition 3 (CALIB): ", otherwise with the file
    // and " of partition 3 (CALIB): ".
    const std::string which = std::to_string(index) + " (" + partition.name + "): " + why;
    return shown.empty() ? "Partition " + which : shown + " of partition " + which;
}

// The same about the table's SW boot file: "<file> (SW boot file): <why>".
std::string BootLine(const std::string& shown, const std::string& why) {
    return (shown.empty() ? "SW boot file: " : shown + " (SW boot file): ") + why;
}

// The MD5 START's hold took of a file; nothing, with `shown` and `why` as the open gave them, when it
// holds no copy of it.
std::optional<std::string> HeldDigest(const SharedHeldFile& file, const std::string& stored,
                                      std::string& shown, std::string& why) {
    shown = file ? file->path : stored;
    // Two cases give the same reason: no file object at all, or a file that is held but whose MD5
    // was not taken.
    if (!file || (file->Held() && !file->md5)) {
        why = "not read by START";
        return std::nullopt;
    }
    // Reached with a digest, or with a file that is not held. In the second case the digest may be
    // empty, and `why` then explains it to the operator.
    why = HeldFileWhy(*file);
    return file->md5;
}

// Records keep sizes and offsets as int, so 0x80000000 is stored as a negative number. Going
// through uint32_t first gives 2147483648 again; widening the int straight to 64 bits would extend
// the sign and spoil the sums in CheckOverlap.
uint32_t U32(int value) {
    return static_cast<uint32_t>(value);
}

struct Md5Entry {
    // Set by CheckMd5List once an image of this name has the same digest; a line left unmatched
    // fails unless its digest is all zeros.
    bool matched = false;
    std::string name;
    std::string digest;
};

// The next blank-separated token, at most kMd5TokenMax characters; nothing at the end of the file or
// for a longer token.
std::optional<std::string> NextToken(std::istream& in) {
    // get() returns a character as a non-negative int or EOF, which is the range isspace accepts;
    // a plain char could be negative.
    int c = in.get();
    while (c != EOF && std::isspace(c) != 0) {
        c = in.get();
    }
    std::string token;
    while (c != EOF && std::isspace(c) == 0) {
        // Tested before adding, so a token of exactly 256 characters passes and the 257th
        // character ends the reading.
        if (token.size() == kMd5TokenMax) {
            return std::nullopt;
        }
        token += static_cast<char>(c);
        c = in.get();
    }
    if (token.empty()) {
        return std::nullopt;
    }
    return token;
}

// Why a table file cannot be read ("<path> does not exist", "<path> is not a regular file", "<path> is
// larger than 16 MiB: it is not read"), or "" when it can. Nothing that could block is opened.
std::string TableFileProblem(const std::string& path) {
    struct stat st {};
    platform::file::ReadResult result;
    // The file is opened only to learn whether it can be; the descriptor is not kept, and callers
    // open the table again through the ini reader.
    if (platform::file::OpenRegularFile(path, platform::profile::kFileLimit, st, result).Valid()) {
        return {};
    }
    return platform::file::Describe(path, result, platform::profile::kFileLimit);
}

// The list beside a table: its path with the last three characters replaced by "md5".
std::string Md5ListPath(const std::string& tablePath) {
    // "layout.ptt" gives "layout.md5". The path must have at least three characters, or the
    // subtraction wraps; ReadMd5List tests this before it calls here.
    return tablePath.substr(0, tablePath.size() - 3) + "md5";
}

// The list beside a table, of `count` entries. Each of the entries is a name, a token that is not used and a
// digest (its first 32 characters). A list that is missing, not a regular file, too large, shorter, or has a
// name or digest that cannot be one fails, with the list named in `problem`.
std::optional<std::vector<Md5Entry>> ReadMd5List(const std::string& tablePath, int count,
                                                 std::string& problem) {
    if (tablePath.size() < 3) {
        problem = "No MD5 list beside the table \"" + tablePath + "\"";
        return std::nullopt;
    }
    const std::string listPath = Md5ListPath(tablePath);
    std::string text;
    const platform::file::ReadResult read = platform::file::ReadRegularFile(listPath, kMd5ListLimit, text);
    if (!read.Ok()) {
        problem = platform::file::Describe(listPath, read, kMd5ListLimit);
        return std::nullopt;
    }
    std::istringstream in(text);
    // The number of entries is fixed beforehand, so anything in the file after the last expected
    // entry is not read.
    std::vector<Md5Entry> entries(static_cast<std::size_t>(count));
    for (Md5Entry& entry : entries) {
        // Line breaks count as blanks, so entries are told apart by groups of three tokens and not
        // by lines. One token too many or too few shifts everything after it.
        const std::optional<std::string> name = NextToken(in);
        const std::optional<std::string> unused = NextToken(in);
        const std::optional<std::string> digest = NextToken(in);
        // The three tokens are read before this test, so a list that ends in the middle of an
        // entry fails here too. A digest of 31 characters is refused, while one of 40 is cut to
        // its first 32 below.
        if (!name || !unused || !digest || name->size() > kMd5NameMax || digest->size() < kMd5DigestLength) {
            problem = listPath + " is not an MD5 list of " + std::to_string(count) + " entries";
            return std::nullopt;
        }
        entry.name = *name;
        entry.digest = digest->substr(0, kMd5DigestLength);
    }
    return entries;
}

} // namespace

CPartitionTableModel::CPartitionTableModel(platform::ui::IDialogs& dialogs) : m_dialogs(dialogs) {
    // Until ShowPartitions has run, each slot counts as ticked.
    m_slotSelected.fill(1);
}

// Does not load anything. A path other than the accepted one makes the next EnsureLoaded read the
// file, because that compares the two paths.
void CPartitionTableModel::SetTablePath(const std::string& path) {
    m_strTablePath = path;
    m_strShownPath = path;
}

void CPartitionTableModel::SetLoaded(int flag) {
    m_bLoaded = flag;
    // Forgetting the accepted path makes EnsureLoaded read the file again. Setting the flag to 1
    // leaves the path alone, so EnsureLoaded still compares it.
    if (flag == 0) {
        m_strLoadedPath.clear();
    }
}

// Returns a copy, so changing it does not change the table. Index 0 is accepted although
// partitions start at 1; an index out of range gives a default record.
CPartition CPartitionTableModel::GetPartition(int index) const {
    if (index < 0 || index >= kPartitionSlots) {
        return CPartition();
    }
    return m_partitions[static_cast<std::size_t>(index)];
}

void CPartitionTableModel::Log(const std::string& line) const {
    if (m_log) {
        m_log(line);
    }
}

// ---- reading

void CPartitionTableModel::ReadHeader() {
    m_iniFile.ReadInt(kHeaderSection, "number_of_partition", m_nPartitions, 10);
    m_iniFile.ReadInt(kHeaderSection, "bootnand_major_version", m_nLayoutMajor, 16);
    m_iniFile.ReadInt(kHeaderSection, "bootnand_minor_version", m_nLayoutMinor, 16);
    m_iniFile.ReadString(kHeaderSection, "BootNand", m_strBootFileName);
    // The BootNand keys come first; the SWboot keys are read only when those leave the major
    // version at 0. Whichever set is used fills the same three members, so later code does not see
    // which one the table had.
    if (m_nLayoutMajor == 0) {
        m_iniFile.ReadInt(kHeaderSection, "SWboot_layout_major_version", m_nLayoutMajor, 16);
        m_iniFile.ReadInt(kHeaderSection, "SWboot_layout_minor_version", m_nLayoutMinor, 16);
        m_iniFile.ReadString(kHeaderSection, "SWboot", m_strBootFileName);
    }
}

void CPartitionTableModel::DeriveFromImage(CPartition& p, uint64_t imageSize, const RawValues& raw) const {
    // The record holds 32-bit numbers: a longer file counts as 0xFFFFFFFF bytes.
    p.image_size = static_cast<int>(imageSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(imageSize));
    // Subtracted as unsigned numbers, so an image larger than its partition wraps instead of
    // overflowing an int: size 0x1000 and image 0x1800 give 0xFFFFF800, which is -2048 in the
    // record.
    p.margin = static_cast<int>(U32(p.size) - U32(p.image_size));
    if (m_nLayoutMajor == 1 || m_nLayoutMajor == 2) {
        const bool fileSystem = IsPageSpareImageForDownload(p.id);
        // In layouts 1 and 2 a value of 1 stands for the image's size: with an image of 0x1800
        // bytes, 1 becomes 0x1800, while 0x4000 stays as it is. The test reads the raw value
        // because the record's own is overwritten here, and a second run could no longer see the
        // 1.
        p.protection = raw.protection == 1 ? p.image_size : raw.protection;
        // The order of the cases matters: a raw 1 takes the image size even for a page-spare
        // image, and only the other values are forced to 0 for such an image.
        p.shadow = raw.shadow == 1 ? p.image_size : fileSystem ? 0 : raw.shadow;
    }
}

CPartition CPartitionTableModel::ReadPartition(int index, RawValues& raw) const {
    char section[32];
    // Two digits at least: index 3 reads "partition#03" and index 12 reads "partition#12".
    std::snprintf(section, sizeof section, "partition#%02d", index);
    const CIniFile& ini = m_iniFile;
    auto hex = [&](const char* key) {
        int value = 0;
        ini.ReadInt(section, key, value, 16);
        return value;
    };

    CPartition p;
    ini.ReadBool(section, "partition_critical", p.critical);
    ini.ReadBool(section, "partition_tolvo", p.tolvo);
    ini.ReadString(section, "partition_name", p.name);
    ini.ReadString(section, "partition_path", p.path);
    p.id = hex("partition_id");
    p.size = hex("partition_size");
    p.offset = hex("partition_offset");
    p.protection = hex("partition_protected");
    const int forceUnselect = hex("partition_ostrel_force_unselect");
    // A critical partition starts unselected, as does one with the force-unselect key. This is
    // only the first choice; the Tolvo rules at the end of the method can replace it.
    p.selected = forceUnselect == 1 || p.critical == 1 ? 0 : 1;
    p.shadow = hex("partition_shadow");
    p.shadow_address = hex("partition_shadow_address");
    p.exec_address = hex("partition_exec_address");
    p.fota = hex("partition_fota");
    p.load = hex("partition_load");
    p.exec = hex("partition_exec");
    p.header = hex("partition_header");
    const int parameterVolume = hex("partition_parameter_volume");
    const int systemVolume = hex("partition_system_volume");
    const int applicationVolume = hex("partition_application_volume");
    const int mandatoryVolume = hex("partition_mandatory_volume");
    const int readOnlyVolume = hex("partition_read_only_volume");
    const int formatVolume = hex("partition_format_if_not_mounted_volume");
    const int garbageVolume = hex("partition_garbage_collector_enabled_volume");
    const int usbVolume = hex("partition_usb_access_volume");
    const int xip = hex("partition_xip");
    const int memdump = hex("partition_memdump_buffers");
    const int mtrace = hex("partition_mtrace_buffers");

    // Stays 0 when the image is not found or its size cannot be read. The margin is then the whole
    // partition, and a raw protection of 1 becomes 0 in layouts 1 and 2.
    uint64_t imageSize = 0;
    if (const std::optional<fs::path> image = FindTableFile(m_strTableFolder, p.path)) {
        std::error_code ec;
        imageSize = fs::file_size(*image, ec);
        if (ec) {
            imageSize = 0;
        }
    }
    // START derives them again from the file it holds.
    raw = {p.protection, p.shadow};
    // Must come before the flags are built, which test the record's protection, and after the raw
    // values are saved, since it overwrites the fields they come from.
    DeriveFromImage(p, imageSize, raw);
    // Only layouts above 2 get attribute flags; for the others the record keeps its default.
    // Protection, load and exec each bring the header flag with them, even when the table's own
    // header key is not 1.
    if (m_nLayoutMajor > 2) {
        uint32_t flags = 0;
        if (p.protection != 0) {
            flags |= PARTITION_ATTR_PROTECTED | PARTITION_ATTR_HEADER;
        }
        if (p.load == 1) {
            flags |= PARTITION_ATTR_LOAD | PARTITION_ATTR_HEADER;
        }
        if (p.exec == 1) {
            flags |= PARTITION_ATTR_EXEC | PARTITION_ATTR_HEADER;
        }
        if (p.header == 1) {
            flags |= PARTITION_ATTR_HEADER;
        }
        // The volume keys and the XIP, memdump and mtrace keys count only for IDs from 0xF0 to
        // 0xFE; for any other ID they are read and ignored.
        if (p.id >= 0xF0 && p.id <= 0xFE) {
            if (parameterVolume == 1) {
                flags |= PARTITION_ATTR_PARAMETER_VOLUME;
            }
            // One volume kind at most is set, with parameter before system before application. A
            // table that sets all three to 1 gets only the parameter flag; with parameter at 0 and
            // the other two at 1 it gets only the system flag.
            if (systemVolume == 1 && parameterVolume == 0) {
                flags |= PARTITION_ATTR_SYSTEM_VOLUME;
            }
            if (applicationVolume == 1 && systemVolume == 0 && parameterVolume == 0) {
                flags |= PARTITION_ATTR_APPLICATION_VOLUME;
            }
            const std::pair<int, uint32_t> volumeBits[] = {
                {mandatoryVolume, PARTITION_ATTR_MANDATORY_VOLUME},
                {readOnlyVolume, PARTITION_ATTR_READ_ONLY_VOLUME},
                {formatVolume, PARTITION_ATTR_FORMAT_IF_NOT_MOUNTED_VOLUME},
                {garbageVolume, PARTITION_ATTR_GARBAGE_COLLECTOR_ENABLED_VOLUME},
                {usbVolume, PARTITION_ATTR_USB_ACCESS_VOLUME},
                {xip, PARTITION_ATTR_XIP},
                {memdump, PARTITION_ATTR_MEMDUMP_BUFFERS},
                {mtrace, PARTITION_ATTR_MTRACE_BUFFERS},
            };
            for (const auto& [value, bit] : volumeBits) {
                if (value == 1) {
                    flags |= bit;
                }
            }
        }
        p.attribute_flags = flags;
    }

    // In a Tolvo table the partition's tolvo key alone decides, so a critical partition marked
    // tolvo is selected there. In the main table a tolvo partition is unselected whatever its
    // other keys say.
    if (m_bTolvoTable == 1) {
        p.selected = p.tolvo == 1 ? 1 : 0;
    } else if (p.tolvo == 1) {
        p.selected = 0;
    }
    return p;
}

void CPartitionTableModel::ReadTable() {
    // A file that cannot be read reads as a table of 0 partitions, as a missing one does; only the
    // operator's word differs.
    m_strProblem = m_strTablePath.empty() ? std::string() : TableFileProblem(m_strTablePath);
    ReadHeader();
    // Checked before any partition section is read, since the count bounds the index used in loops
    // over the records. Setting it to 0 makes the loop below clear each slot, so nothing of an
    // earlier table remains.
    if (m_nPartitions < 0 || m_nPartitions > kMaxPartitions) {
        m_dialogs.ShowMessage(kTooManyMessage);
        m_nPartitions = 0;
        m_strProblem = Refusal(kTooManyMessage);
    }
    // Set only when nothing more exact is known, so an unreadable file or a refused count keeps
    // its own reason.
    if (m_strProblem.empty() && m_nPartitions == 0 && !m_strTablePath.empty()) {
        m_strProblem = m_strTablePath + " holds no partition";
    }
    m_partitions[0] = CPartition();
    m_partitions[0].index = 0;
    for (int i = 1; i < kPartitionSlots; ++i) {
        CPartition& entry = m_partitions[static_cast<std::size_t>(i)];
        RawValues& raw = m_raw[static_cast<std::size_t>(i)];
        if (i <= m_nPartitions) {
            entry = ReadPartition(i, raw);
            entry.index = i;
        } else {
            entry = CPartition();
            // The raw values are cleared with the record, so a later DeriveFromImage cannot bring
            // back protection or shadow from an earlier table.
            raw = {entry.protection, entry.shadow};
        }
    }
}

std::string CPartitionTableModel::Refusal(const char* message) const {
    std::string text = m_strTablePath + ": " + message;
    // Trailing blanks of the dialog text are dropped so the stored line ends cleanly when others
    // are joined to it.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

void CPartitionTableModel::Reject(const char* message) {
    m_dialogs.ShowMessage(message);
    m_strProblem = Refusal(message);
    m_nPartitions = 0;
    for (int i = 1; i < kPartitionSlots; ++i) {
        // The rest of the record stays, but -1 takes it out of use: TakeHold no longer derives its
        // sizes and ReadSelection no longer copies a tick into it.
        m_partitions[static_cast<std::size_t>(i)].index = -1;
    }
}

int CPartitionTableModel::LoadPartitionTable() {
    const std::string unreadable = m_strTablePath.empty() ? std::string() : TableFileProblem(m_strTablePath);
    // The ini reader is given only a path that passed the test. For an empty or unreadable path
    // the records and raw values are cleared here, and the overlap check that follows passes with
    // 0 partitions.
    if (!m_strTablePath.empty() && unreadable.empty()) {
        m_iniFile.Open(m_strTablePath);
        ReadTable();
    } else {
        m_strProblem = unreadable;
        m_nPartitions = 0;
        for (int i = 1; i < kPartitionSlots; ++i) {
            m_partitions[static_cast<std::size_t>(i)] = CPartition();
            m_raw[static_cast<std::size_t>(i)] = {};
        }
    }
    if (!CheckOverlap()) {
        Reject(kOverlapMessage);
    }
    // Returns 1 for a table with at least one partition; an empty, unreadable or refused table
    // gives 0.
    return m_nPartitions != 0 ? 1 : 0;
}

int CPartitionTableModel::EnsureLoaded() {
    // A table accepted once is not read again under the same path, so a change of the file on disk
    // goes unnoticed here until SetLoaded(0) is called.
    if (m_bLoaded == 1 && m_strLoadedPath == m_strTablePath) {
        return 1;
    }
    const int accepted = LoadPartitionTable();
    m_bLoaded = accepted;
    // After a failure the path is empty, so the next call tries the file again.
    m_strLoadedPath = accepted == 1 ? m_strTablePath : std::string();
    return accepted;
}

void CPartitionTableModel::ReloadPartitionTable() {
    if (m_strTablePath != m_strLoadedPath) {
        SetLoaded(0); // the entries no longer hold the table that was accepted
    }
    m_iniFile.Open(m_strTablePath);
    ReadTable();
    for (int i = 1; i <= m_nPartitions; ++i) {
        // Reading the file sets the selections back to the table's defaults, so the operator's
        // ticks are laid over them. Record i belongs to slot i - 1.
        if (SlotsShowTable(i)) {
            m_partitions[static_cast<std::size_t>(i)].selected =
                m_slotSelected[static_cast<std::size_t>(i - 1)];
        }
    }
}

bool CPartitionTableModel::SlotsShowTable(int index) const {
    // Both tests are needed: the path keeps ticks made for another table from being applied to
    // this one, and the count keeps out slots that showed no partition.
    return index >= 1 && index <= m_nSlotsShown && m_strSlotsPath == m_strTablePath;
}

bool CPartitionTableModel::CheckOverlap() const {
    for (int i = 1; i <= m_nPartitions; ++i) {
        const CPartition& a = m_partitions[static_cast<std::size_t>(i)];
        const uint64_t s = U32(a.offset);
        // The sum is taken in 64 bits. An offset of 0xFFFFF000 with a size of 0x2000 ends at
        // 0x100001000 and is refused; in 32 bits it would wrap to 0x1000 and look valid.
        const uint64_t e = s + U32(a.size);
        if (e > k4GiB) {
            return false;
        }
        for (int j = 1; j <= m_nPartitions; ++j) {
            if (j == i) {
                continue;
            }
            const CPartition& b = m_partitions[static_cast<std::size_t>(j)];
            const uint64_t S = U32(b.offset);
            const uint64_t E = S + U32(b.size);
            // The cases are: the end of a inside b, the start of a inside b, or b strictly inside
            // a. The comparisons are strict, so neighbours that touch are accepted: 0x0-0x100 and
            // 0x100-0x200 do not overlap.
            if ((S < e && e < E) || (S < s && e < E) || (S < s && s < E) || (s < S && E < e)) {
                return false;
            }
        }
    }
    return true;
}

// ---- checks of the images

std::optional<std::string> CPartitionTableModel::ComputeFileMd5(const fs::path& path) {
    struct stat st {};
    platform::file::ReadResult result;
    const platform::file::Fd fd =
        platform::file::OpenRegularFile(path, std::numeric_limits<std::size_t>::max(), st, result);
    if (!fd.Valid()) {
        return std::nullopt;
    }
    int error = 0;
    return Md5OfOpened(fd.Get(), error);
}

void CPartitionTableModel::TakeHold(TableHold hold) {
    // The earlier verdict belongs to files of the previous hold.
    m_strMd5Problem.clear();
    for (int i = 1; i < kPartitionSlots; ++i) {
        const auto index = static_cast<std::size_t>(i);
        CPartition& entry = m_partitions[index];
        const HeldEntry& held = hold.entries[index];
        // Without a page size the hold carries no CRCs, and the record's present values are left
        // as they are.
        if (hold.crcPageSize) {
            // An image that is not there has no CRC to check against.
            entry.crc = held.crc ? *held.crc : Crc::kInitial;
            // A length of -1 marks a record without a CRC.
            entry.crc_length = held.crc ? int64_t{held.crcLength} : -1;
        }
        if (entry.index != -1) {
            // Sizes, margin and layout-dependent values are worked out again from the held file,
            // not from the one now on disk. With no release or no held image the size counts as 0.
            const HeldFile* image = hold.release ? hold.release->images[index].get() : nullptr;
            DeriveFromImage(entry, image != nullptr && image->Held() ? image->size : 0, m_raw[index]);
        }
        m_listFiles[index] = held.listFile;
    }
    // Moved only after the loop, which still reads the images through it.
    m_held = std::move(hold.release);
}

void CPartitionTableModel::DropRelease() {
    m_held.reset();
    // These entries refer to files themselves, so they are cleared along with the release. A later
    // CheckMd5List then reports the files as not read by START.
    m_listFiles = {};
}

int CPartitionTableModel::CheckMd5List(int skipBootLoaderSearch) {
    const int count = m_nPartitions;
    m_strMd5Problem.clear();
    std::optional<std::vector<Md5Entry>> list = ReadMd5List(m_strTablePath, count + 1, m_strMd5Problem);
    if (!list) {
        return -1;
    }
    std::vector<Md5Entry>& entries = *list;
    // Every file that fails is named, the SW boot file first, then the images in the table's order: one
    // box tells the operator all there is to mend.
    std::vector<std::string> problems;
    std::string bootShown;
    std::string bootWhy;
    // The boot file's digest is needed for the main table, or whenever the BOOTLOADER search is
    // wanted. For a Tolvo table with the search skipped, the boot file is not looked at.
    const std::optional<std::string> boot =
        m_bTolvoTable == 0 || skipBootLoaderSearch == 0
            ? HeldDigest(m_held ? m_held->boot : nullptr, m_strBootFileName, bootShown, bootWhy)
            : std::nullopt;
    if ((m_bTolvoTable == 0 || skipBootLoaderSearch == 0) && !boot) {
        problems.push_back(BootLine(bootShown, bootWhy));
    } else if (m_bTolvoTable == 0 && entries[0].digest != *boot) {
        problems.push_back(
            BootLine(bootShown, "MD5 differs from the list's first line (" + entries[0].name + ")"));
    } else if (skipBootLoaderSearch == 0) {
        // The last line is not searched: it is a partition's.
        const Md5Entry* bootLoader = nullptr;
        // With 3 partitions the list has entries 0 to 3, and 0 to 2 are searched. The first
        // BOOTLOADER line found is the one that counts.
        for (int k = 0; k < count && bootLoader == nullptr; ++k) {
            if (entries[static_cast<std::size_t>(k)].name == "BOOTLOADER") {
                bootLoader = &entries[static_cast<std::size_t>(k)];
            }
        }
        if (bootLoader == nullptr) {
            problems.push_back(BootLine(bootShown, "no BOOTLOADER line in the first " +
                                                       std::to_string(count) + " lines of the list"));
        } else if (bootLoader->digest != *boot) {
            problems.push_back(BootLine(bootShown, "MD5 differs from the list's BOOTLOADER line"));
        }
    }
    // The line naming each image that could not be read, for the list entry that then fails.
    std::vector<std::string> unread(static_cast<std::size_t>(count) + 1);
    // The line naming each image whose digest differs from a line of its name.
    std::vector<std::string> differs(static_cast<std::size_t>(count) + 1);
    // The files a list line agreed with: checked, once the whole list passed.
    std::vector<const HeldFile*> agreed;
    if (boot && m_held && m_held->boot) {
        agreed.push_back(m_held->boot.get());
    }
    for (int i = 1; i <= count; ++i) {
        const CPartition& partition = m_partitions[static_cast<std::size_t>(i)];
        std::string shown;
        std::string why;
        const SharedHeldFile& compared = m_listFiles[static_cast<std::size_t>(i)];
        const std::optional<std::string> digest = HeldDigest(compared, partition.path, shown, why);
        if (!digest) {
            // Its list entry must then be all zeros.
            unread[static_cast<std::size_t>(i)] = ImageLine(i, partition, shown, why);
            continue;
        }
        // The search goes on after a match, so each line with the partition's name has to agree.
        // If a name stands on two lines and only one has the right digest, the partition fails.
        for (int k = 1; k <= count; ++k) {
            Md5Entry& entry = entries[static_cast<std::size_t>(k)];
            if (entry.name != partition.name) {
                continue;
            }
            if (entry.digest != *digest) {
                differs[static_cast<std::size_t>(i)] =
                    ImageLine(i, partition, shown, "MD5 differs from the list");
                continue;
            }
            entry.matched = true;
            agreed.push_back(compared.get());
        }
    }
    // A list line left unmatched: a partition of that name had no image to match it, or no partition has
    // that name.
    std::vector<bool> missing(static_cast<std::size_t>(count) + 1, false);
    std::vector<std::string> nameless;
    for (int k = 1; k <= count; ++k) {
        const Md5Entry& entry = entries[static_cast<std::size_t>(k)];
        if (entry.digest == kZeroDigest || entry.matched) {
            continue;
        }
        bool named = false;
        for (int i = 1; i <= count; ++i) {
            if (m_partitions[static_cast<std::size_t>(i)].name == entry.name) {
                named = true;
                // Only an image that could not be read is noted here. If it was read and its
                // digest differed, the text in `differs` already covers it.
                missing[static_cast<std::size_t>(i)] = !unread[static_cast<std::size_t>(i)].empty();
                break;
            }
        }
        if (!named) {
            nameless.push_back(Md5ListPath(m_strTablePath) + ": " + entry.name +
                               " names no partition of the table");
        }
    }
    for (int i = 1; i <= count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // A differing digest is reported before a missing image, so a partition adds one line at
        // most, in table order.
        if (!differs[index].empty()) {
            problems.push_back(differs[index]);
        } else if (missing[index]) {
            problems.push_back(unread[index]);
        }
    }
    problems.insert(problems.end(), nameless.begin(), nameless.end());
    if (!problems.empty()) {
        for (const std::string& line : problems) {
            m_strMd5Problem += (m_strMd5Problem.empty() ? "" : "\n") + line;
        }
        return -1;
    }
    // Marked only after the whole list has passed, so a failed check marks no file, not even those
    // that agreed. The pointers stay valid because m_held and m_listFiles still own the files.
    for (const HeldFile* file : agreed) {
        file->checked = true;
    }
    return 0;
}

void CPartitionTableModel::DeselectAllPartitions() {
    for (int i = 1; i < kPartitionSlots; ++i) {
        CPartition& entry = m_partitions[static_cast<std::size_t>(i)];
        // There is one saved set only: a second call before RestorePartitionSelection would save
        // the zeros written here and lose the real selection.
        m_savedSelected[static_cast<std::size_t>(i - 1)] = entry.selected;
        entry.selected = 0;
    }
}

void CPartitionTableModel::RestorePartitionSelection() {
    for (int i = 1; i < kPartitionSlots; ++i) {
        m_partitions[static_cast<std::size_t>(i)].selected = m_savedSelected[static_cast<std::size_t>(i - 1)];
    }
}

// ---- the dialog without its window

int CPartitionTableModel::PageOfPartition(int index) {
    // Partitions count from 1 and pages from 0: with n slots per page, partition n is the last on
    // page 0 and partition n + 1 the first on page 1.
    return index >= 1 && index <= kMaxPartitions ? (index - 1) / kSlotsPerPage : -1;
}

int CPartitionTableModel::SlotOfPartition(int index) {
    // Slots on a page count from 1, so partition n + 1 is in slot 1 again.
    return index >= 1 && index <= kMaxPartitions ? (index - 1) % kSlotsPerPage + 1 : -1;
}

std::string CPartitionTableModel::PageTitle(int page) {
    if (page < 0 || page >= kPages) {
        return {};
    }
    const int first = page * kSlotsPerPage + 1;
    return "Partitions " + std::to_string(first) + "-" + std::to_string(first + kSlotsPerPage - 1);
}

CPartitionTableModel::SlotView CPartitionTableModel::Slot(int index) const {
    if (index < 1 || index > kMaxPartitions) {
        return {};
    }
    // Slots are stored from 0 while partitions count from 1. Index 0 and indexes past the last
    // partition get an empty view.
    return m_slots[static_cast<std::size_t>(index - 1)];
}

void CPartitionTableModel::ShowPartitions(const std::array<CPartition, kPartitionSlots>& entries, int count) {
    for (int i = 1; i <= kMaxPartitions; ++i) {
        SlotView& slot = m_slots[static_cast<std::size_t>(i - 1)];
        int& selected = m_slotSelected[static_cast<std::size_t>(i - 1)];
        if (i <= count) {
            const CPartition& p = entries[static_cast<std::size_t>(i)];
            slot = {p.name, p.path,         Hex8(U32(p.size)), Hex8(U32(p.image_size)), Hex8(U32(p.margin)),
                    true,   p.selected == 1};
            // Any value other than 1 counts as unselected, and the slot's tick and the stored
            // selection are set to agree.
            selected = p.selected == 1 ? 1 : 0;
        } else {
            slot = SlotView();
            selected = 0;
        }
    }
    // Path and count record which table these ticks belong to; SlotsShowTable relies on them.
    m_strSlotsPath = m_strTablePath;
    m_nSlotsShown = count;
    m_strImageProblems.clear();
    for (int i = 1; i <= count && i <= kMaxPartitions; ++i) {
        const CPartition& p = entries[static_cast<std::size_t>(i)];
        std::string shown;
        std::string why;
        struct stat st {};
        platform::file::ReadResult result;
        // Each image is opened to find what the operator must be told, so the table folder has to
        // be set before this method is called. A failure adds a line and does not disable the
        // slot.
        if (!OpenTableFile(m_strTableFolder, p.path, shown, why, st, result).Valid()) {
            m_strImageProblems += (m_strImageProblems.empty() ? "" : "\n") + ImageLine(i, p, shown, why);
        }
    }
}

std::string CPartitionTableModel::GetShownProblems() const {
    if (m_strProblem.empty() || m_strImageProblems.empty()) {
        return m_strProblem + m_strImageProblems;
    }
    return m_strProblem + "\n" + m_strImageProblems;
}

void CPartitionTableModel::ReadSelection(CPartition& partition) const {
    // A record marked -1 keeps its selection, which also keeps -1 from being used as a slot
    // position.
    if (partition.index >= 1 && partition.index <= kMaxPartitions) {
        partition.selected = m_slotSelected[static_cast<std::size_t>(partition.index - 1)];
    }
}

void CPartitionTableModel::OnSelectedClicked(int index, bool checked) {
    // A slot without a partition is not enabled, so a click on it cannot leave a selection behind.
    if (index < 1 || index > kMaxPartitions || !m_slots[static_cast<std::size_t>(index - 1)].enabled) {
        return;
    }
    // The tick is kept in two places, which must change together. The record itself is not
    // touched, so cancelling needs no undo for clicks.
    m_slots[static_cast<std::size_t>(index - 1)].checked = checked;
    m_slotSelected[static_cast<std::size_t>(index - 1)] = checked ? 1 : 0;
}

void CPartitionTableModel::SaveState() {
    for (int i = 1; i < kPartitionSlots; ++i) {
        m_backup.partitions[static_cast<std::size_t>(i)] = m_partitions[static_cast<std::size_t>(i)];
        // The backup gets proper numbers even for records marked -1; RestoreState marks those past
        // the count again.
        m_backup.partitions[static_cast<std::size_t>(i)].index = i;
        m_backup.raw[static_cast<std::size_t>(i)] = m_raw[static_cast<std::size_t>(i)];
    }
    m_backup.partitions[0].index = 0;
    m_backup.path = m_strTablePath;
    m_backup.folder = m_strTableFolder;
    m_backup.count = m_nPartitions;
    m_backup.bootFileName = m_strBootFileName;
    m_backup.layoutMajor = m_nLayoutMajor;
    m_backup.layoutMinor = m_nLayoutMinor;
    m_backup.problem = m_strProblem;
}

void CPartitionTableModel::RestoreState() {
    m_strTablePath = m_backup.path;
    m_strTableFolder = m_backup.folder;
    m_nPartitions = m_backup.count;
    m_strBootFileName = m_backup.bootFileName;
    m_nLayoutMajor = m_backup.layoutMajor;
    m_nLayoutMinor = m_backup.layoutMinor;
    m_strProblem = m_backup.problem;
    for (int i = 1; i < kPartitionSlots; ++i) {
        m_partitions[static_cast<std::size_t>(i)] = m_backup.partitions[static_cast<std::size_t>(i)];
        m_raw[static_cast<std::size_t>(i)] = m_backup.raw[static_cast<std::size_t>(i)];
    }
    // Path and folder are already restored here, as ShowPartitions stores the one and looks for
    // the images in the other. The ticks go back to the restored records' selections.
    ShowPartitions(m_partitions, m_nPartitions);
    for (int i = m_nPartitions + 1; i < kPartitionSlots; ++i) {
        m_partitions[static_cast<std::size_t>(i)].index = -1;
    }
}

void CPartitionTableModel::OnInitDialog() {
    EnsureLoaded();
    // The backup is taken after loading, so cancelling returns to the loaded table and not to what
    // the records held before.
    SaveState();
    m_strShownPath = m_strTablePath;
    ShowPartitions(m_partitions, m_nPartitions);
}

bool CPartitionTableModel::OnBrowse() {
    const std::optional<std::string> chosen = m_dialogs.ChooseOpenFile(kTableFilters, m_strTableFolder);
    if (!chosen) {
        // False means that no file was chosen and nothing has changed.
        return false;
    }
    // ReadHeader picks its set of keys by whether the major version is 0, so the previous table's
    // numbers must not remain.
    m_nLayoutMajor = 0;
    m_nLayoutMinor = 0;
    m_strTablePath = *chosen;
    m_strTableFolder = FolderOf(*chosen);
    m_iniFile.Open(m_strTablePath);
    m_strShownPath = m_strTablePath;
    ReadTable();
    // Shown before the overlap check because Reject sets the count to 0; showing the table
    // afterwards would empty the pages.
    ShowPartitions(m_partitions, m_nPartitions);
    if (!CheckOverlap()) {
        Reject(kOverlapMessage); // the pages keep showing what was refused
    }
    // True means that a file was chosen, even if its table was then refused; m_strProblem tells
    // the difference.
    return true;
}

void CPartitionTableModel::OnOK() {
    for (int i = 1; i < kPartitionSlots; ++i) {
        // Only now do the ticks reach the records. After a refused table the records are marked
        // -1, so the ticks still on the pages are not copied.
        ReadSelection(m_partitions[static_cast<std::size_t>(i)]);
    }
    for (int i = m_nPartitions + 1; i < kPartitionSlots; ++i) {
        m_partitions[static_cast<std::size_t>(i)].index = -1;
    }
    if (m_nPartitions != 0) {
        // OnBrowse leaves the loaded state alone, so the chosen table counts as accepted only from
        // here. EnsureLoaded then keeps these records and their selection and does not read the
        // file again.
        m_bLoaded = 1;
        m_strLoadedPath = m_strTablePath;
    } else {
        SetLoaded(0); // no table is held any more, so the next opening reads the file again
    }
}

void CPartitionTableModel::OnCancel() {
    RestoreState();
}
