/*
 * Turns the settings of a run and the computer's answers into the header lines of the main log.
 * The caller fills a LogHeaderValues, with SetTarget copying the part that comes from the current
 * target; BuildLogHeader formats the values in a fixed order, and WriteSystemInformation passes
 * the lines one by one to the log. Building the lines does not touch the log, so the text can be
 * had without one.
 */
#include "core/LogHeader.h"

#include "app_target/source/TargetConfig.h"
#include "core/AppVersion.h"
#include "core/MainLog.h"

#include <array>
#include <cstdio>

namespace {

// An expanded variable of this many characters or more is left out together with its label.
constexpr std::size_t kMaxExpansion = 32767;

// Each word brings its own trailing space, so the selected ones can simply be joined.
struct CommandWord {
    int bit;
    const char* word;
};
// In the order the line lists them; read OTP and the skip-loader bit have no word.
constexpr std::array<CommandWord, 8> kCommandWords = {{
    {CMD_TYPE_BURN_OTP, "OTP "},
    {CMD_TYPE_ERASE, "ERASE "},
    {CMD_TYPE_WRITE, "WRITE "},
    {CMD_TYPE_EXEC, "EXEC "},
    {CMD_TYPE_CRC, "CRC "},
    {CMD_TYPE_VERIFY, "VERIFY "},
    {CMD_TYPE_CALCSIG, "CALCSIG "},
    {CMD_TYPE_UPLOAD, "UPLOAD "},
}};

// Null stands for an option without a text; the caller then leaves the line out instead of
// printing an unknown value.
const char* EraseOptionLine(int option) {
    switch (option) {
    case ERASE_UPLOAD_CUSTOM:
        return "Erase Option:         CUSTOM\n";
    case ERASE_UPLOAD_COMPLETE:
        return "Erase Option:         COMPLETE\n";
    case ERASE_UPLOAD_BINARY:
        return "Erase Option:         BINARY SIZE\n";
    case ERASE_UPLOAD_PARTITION:
        return "Erase Option:         PARTITION SIZE\n";
    default:
        return nullptr;
    }
}

// ERASE_UPLOAD_COMPLETE has no upload text and falls to the default, so with that option an upload
// gets no option line.
const char* UploadOptionLine(int option) {
    switch (option) {
    case ERASE_UPLOAD_CUSTOM:
        return "Upload Option:        CUSTOM\n";
    case ERASE_UPLOAD_BINARY:
        return "Upload Option:        BINARY SIZE\n";
    case ERASE_UPLOAD_PARTITION:
        return "Upload Option:        PARTITION SIZE\n";
    default:
        return nullptr;
    }
}

// A value other than 0 or 1 gives an empty word, and the version line then ends in "(Not
// identified - )".
const char* WordSize(int os64) {
    return os64 == 0 ? "32-bits" : os64 == 1 ? "64-bits" : "";
}

// The padding that aligns the values is part of each label; the line feed is added here because
// the log writes the text as given.
std::string Line(const char* label, const std::string& value) {
    return std::string(label) + value + "\n";
}

} // namespace

// Copies only what belongs to the target. The library versions, device count, application file and
// os64 keep what the caller put there.
void LogHeaderValues::SetTarget(const CTargetConfig& target) {
    targetName = target.GetTargetName();
    const CMemoryDevice* location = target.GetCurrentMemoryDevice();
    // Stands in when the target has no current memory device, so the three location values are
    // still filled. It is declared outside the branch because the pointer is read after it.
    const CMemoryDevice absent = CMemoryDevice::Absent();
    if (location == nullptr) {
        location = &absent;
    }
    locationName = location->GetLocationName();
    specificLocation = location->GetSpecificLocationTypeName();
    baseAddress = location->GetBaseAddress();
    cmdMask = target.GetScenario()->GetCmdType();
    eraseUploadOption = target.GetScenario()->GetEraseUploadOption();
    extLoader = target.GetExtLoader();
    loaderFile = target.GetLoaderFile();
    formatBbm = target.GetFormatBbm();
}

std::vector<std::string> BuildLogHeader(const LogHeaderValues& v, const ISystemInfo& system) {
    std::vector<std::string> lines;
    // Adds a line for an environment variable, or nothing when the system gives no text or one
    // that is too long. The section therefore has no fixed number of lines.
    auto expanded = [&](const char* label, const char* variable) {
        const std::optional<std::string> text = system.Expand(variable);
        if (text && text->size() < kMaxExpansion) {
            lines.push_back(Line(label, *text));
        }
    };

    lines.emplace_back("***** SYSTEM INFORMATION ***** \n");
    if (const std::optional<std::string> name = system.ComputerName()) {
        lines.push_back(Line("Computer name:        ", *name));
    }
    if (const std::optional<std::string> user = system.UserName()) {
        lines.push_back(Line("User name:            ", *user));
    }
    expanded("Operating System:     ", "%OS%");
    // The system names of the table are Windows releases; no kernel version is one of them.
    const ISystemInfo::Version version = system.OsVersion();
    char osLine[160];
    // With version 6.8 and os64 equal to 1 the line reads "6.8 (Not identified - 64-bits)" after
    // its label.
    std::snprintf(osLine, sizeof osLine, "OS Version:           %d.%d (%s - %s)\n", version.major,
                  version.minor, "Not identified", WordSize(v.os64));
    lines.emplace_back(osLine);
    expanded("System Drive:         ", "%SystemDrive%");
    expanded("Processor identifier: ", "%PROCESSOR_IDENTIFIER%");
    expanded("Number of Processors: ", "%NUMBER_OF_PROCESSORS%");

    lines.emplace_back("***** OSTREL SETTINGS ***** \n");
    lines.push_back(Line("Ostrel version:        ", kOstrelVersion));
    lines.push_back(Line("Com. Uart Dll version:      ", v.uartDllVersion));
    lines.push_back(Line("Com. Usb Dll version:       ", v.usbDllVersion));
    lines.push_back(Line("Active Com. Dll version:    ", v.activeDllVersion));
    lines.push_back(Line("FlashDatabase Dll version:  ", v.flashDbDllVersion));
    lines.push_back(Line("Number of devices:    ", v.deviceCount));
    lines.push_back(Line("Baseband Proc:        ", v.targetName));
    lines.push_back(Line("Location:             ", v.locationName));
    lines.push_back(Line("Specific location:    ", v.specificLocation));
    char address[48];
    // Hexadecimal without leading zeros: 4096 is written as 0x1000, and a base address never set
    // as 0xFFFFFFFF.
    std::snprintf(address, sizeof address, "Address:              0x%X\n", v.baseAddress);
    lines.emplace_back(address);

    // The words follow the order of the table, not the bit values. With the erase and write bits
    // set the line ends in "ERASE WRITE "; with no listed bit set the label still appears alone.
    std::string commands = "Selected Commands:    ";
    for (const CommandWord& w : kCommandWords) {
        if ((v.cmdMask & w.bit) != 0) {
            commands += w.word;
        }
    }
    lines.push_back(commands + "\n");
    // Erase and upload share one option value, so a run with both bits set can get two option
    // lines that tell the same choice. A stored option without its command bit is not shown.
    if ((v.cmdMask & CMD_TYPE_ERASE) != 0) {
        if (const char* line = EraseOptionLine(v.eraseUploadOption)) {
            lines.emplace_back(line);
        }
    }
    if ((v.cmdMask & CMD_TYPE_UPLOAD) != 0) {
        if (const char* line = UploadOptionLine(v.eraseUploadOption)) {
            lines.emplace_back(line);
        }
    }
    lines.push_back(Line("Application file:     ", v.appFile));

    lines.emplace_back("***** ADVANCED SETTINGS ***** \n");
    // Only the value 1 counts as external, and only then is the loader's file name listed; a name
    // left over from an earlier choice stays out of the header.
    if (v.extLoader == 1) {
        lines.emplace_back("Loader binary file:   External\n");
        lines.push_back(Line("Loader filename:      ", v.loaderFile));
    } else {
        lines.emplace_back("Loader binary file:   Internal\n");
    }
    lines.emplace_back(v.formatBbm != 0 ? "Format BBM:           YES\n" : "Format BBM:           NO\n");
    lines.emplace_back("************************** \n");
    return lines;
}

// Each line becomes a record of its own, with its own elapsed time. CMainLog::Trace drops them all
// while the log is not open, so the log has to be created first.
void WriteSystemInformation(CMainLog& log, const LogHeaderValues& values, const ISystemInfo& system) {
    for (const std::string& line : BuildLogHeader(values, system)) {
        log.Trace("HEADER", line);
    }
}
