// The loader folder's rules and the table of its files (LoaderFolder.h). A file another program rewrites
// while the build reads it is read again until one version of it was read whole, or named as changing:
// never built in as a mix of two versions or at a length it only passed through.

#include "app_gui/loaders/LoaderFolder.h"

#include "platform/file/File.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace file = platform::file;

// Far above what a phone's RAM takes as a loader, and what a build compiles in seconds.
constexpr std::size_t kMaxBytes = 16u << 20;
constexpr const char* kMaxText = "16 MiB";
constexpr unsigned long kMaxId = 65535;

// The id a name gives, or 0 for a name not of the form <id>.bin (no leading zero); `outOfRange` for a
// decimal number above the largest id.
unsigned long IdOfName(const std::string& name, bool& outOfRange) {
    outOfRange = false;
    const std::size_t dot = name.size() > 4 ? name.size() - 4 : 0;
    if (dot == 0 || name.compare(dot, 4, ".bin") != 0 || name[0] < '1' || name[0] > '9') {
        return 0;
    }
    const std::string digits = name.substr(0, dot);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    // A number too long to read is out of range all the same.
    if (digits.size() > 5 || std::stoul(digits) > kMaxId) {
        outOfRange = true;
        return 0;
    }
    return std::stoul(digits);
}

// A name as a message shows it: in quotes where its first or last character is a blank (" " alone
// would read as no name at all).
std::string Shown(const std::string& name) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    if (!name.empty() && !blank(name.front()) && !blank(name.back())) {
        return name;
    }
    return "\"" + name + "\"";
}

std::string Reason(int error) {
    return std::string("cannot be read (") + std::strerror(error) + ")";
}

// Reads of a file that changed under the read before it is named as changing: a copy still under way
// gets the time of a few ticks of the file's times to end.
constexpr int kReadTries = 5;

// "" when the entry is a loader file (its bytes read when `read`), else why it is not one; `changing` when
// it is one that changed under every read.
std::string Check(const fs::directory_entry& entry, const std::string& name, bool read, LoaderFile& loader,
                  bool& changing) {
    changing = false;
    std::error_code ec;
    const fs::file_status status = fs::status(entry.path(), ec);
    if (!ec && fs::is_directory(status)) {
        return "a folder, not a loader file";
    }
    bool outOfRange = false;
    loader.id = IdOfName(name, outOfRange);
    if (outOfRange) {
        return name.substr(0, name.size() - 4) + " is not a resource id (1 to 65535)";
    }
    if (loader.id == 0) {
        return "not named <id>.bin (its LOADER resource id in decimal, 1 to 65535, without leading zeros)";
    }
    // A dangling link cannot be read; a FIFO or a device would be waited on, or read without end, and
    // neither is opened.
    if (ec) {
        return Reason(ec.value());
    }
    if (!fs::is_regular_file(status)) {
        return "not a regular file";
    }
    loader.path = entry.path();
    off_t size = 0;
    file::ReadResult result;
    if (read) {
        const file::VersionRead version =
            file::ReadOneVersion(loader.path, kMaxBytes, kReadTries, loader.bytes);
        if (version.changing) {
            changing = true;
            return "changed each time it was read (" + std::to_string(kReadTries) + " reads)";
        }
        result = version.result;
        size = version.identity.size;
    } else {
        struct stat st {};
        const file::Fd fd = file::OpenRegularFile(loader.path, kMaxBytes, st, result);
        size = st.st_size;
    }
    switch (result.status) {
    case file::ReadStatus::Ok:
        break;
    case file::ReadStatus::NotAFile:
        return "not a regular file";
    case file::ReadStatus::TooLarge:
        return std::string("larger than ") + kMaxText + " (" + std::to_string(size) + " bytes)";
    case file::ReadStatus::Missing:
    case file::ReadStatus::Failed:
        return Reason(result.error);
    }
    if (size == 0) {
        return "empty";
    }
    return "";
}

} // namespace

bool ReadLoaderFolder(const std::string& dir, LoaderFolderUse use, std::vector<LoaderFile>& loaders,
                      std::string& error) {
    const bool read = use == LoaderFolderUse::Table;
    // An empty name would be taken for no folder, and leave the message naming nothing.
    if (dir.empty()) {
        error = read ? "KORVANE_LOADER_DIR: the folder's name is empty"
                     : "the folder's name is empty: name the loader folder to list";
        return false;
    }
    // A listing names the folder as it was given; the build names its setting, which must not depend on
    // the folder the build runs in.
    const std::string what = read ? "KORVANE_LOADER_DIR: " + Shown(dir) : Shown(dir);
    const fs::path folder(dir);
    if (read && !folder.is_absolute()) {
        error = what + " is not an absolute path";
        return false;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
        error = what + " does not exist";
        return false;
    }
    if (ec) {
        error = what + " " + Reason(ec.value());
        return false;
    }
    if (!fs::is_directory(status)) {
        error = what + " is not a folder";
        return false;
    }
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) {
        error = what + " " + Reason(ec.value());
        return false;
    }
    // Named in the order of their names, whatever order the folder lists them in.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    std::string problems;
    std::string moving;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') {
            continue;
        }
        LoaderFile loader;
        bool changing = false;
        if (const std::string why = Check(entry, name, read, loader, changing); why.empty()) {
            loaders.push_back(std::move(loader));
        } else {
            (changing ? moving : problems) += "  " + Shown(name) + ": " + why + "\n";
        }
    }
    std::string refusal;
    if (!problems.empty()) {
        refusal = what + " holds files that are not loader files:\n" + problems +
                  "Every file of the folder is built into korvaneapp: rename or remove these.";
    }
    if (!moving.empty()) {
        refusal += (refusal.empty() ? "" : "\n") + what +
                   " holds loader files another program is writing:\n" + moving +
                   "Build again once they are written.";
    }
    if (!refusal.empty()) {
        error = refusal;
        return false;
    }
    if (loaders.empty()) {
        error = what +
                " holds no loader file: each is named by its LOADER resource id in decimal (161.bin for the "
                "resource 161)";
        return false;
    }
    std::sort(loaders.begin(), loaders.end(),
              [](const LoaderFile& a, const LoaderFile& b) { return a.id < b.id; });
    return true;
}

namespace {

void AppendImage(std::string& out, const LoaderFile& loader) {
    static const char kHex[] = "0123456789abcdef";
    out += "// " + std::to_string(loader.id) + ".bin, " + std::to_string(loader.bytes.size()) + " bytes\n";
    out += "const unsigned char kLoader" + std::to_string(loader.id) + "[] =";
    constexpr std::size_t kPerLine = 32;
    for (std::size_t i = 0; i < loader.bytes.size(); ++i) {
        if (i % kPerLine == 0) {
            out += "\n    \"";
        }
        const auto b = static_cast<unsigned char>(loader.bytes[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        if (i % kPerLine == kPerLine - 1 || i + 1 == loader.bytes.size()) {
            out += '"';
        }
    }
    out += ";\n";
}

} // namespace

std::string LoaderTableText(const std::vector<LoaderFile>& loaders) {
    std::string out = "// Generated by korvane_loadertable from the build's loader files. Do not edit.\n"
                      "#include \"window/ProgramLoaders.h\"\n\nnamespace {\n\n";
    for (const LoaderFile& l : loaders) {
        AppendImage(out, l);
    }
    out += "\n} // namespace\n\nLoaderResourceTable ProgramLoaderResources() {\n    return {\n";
    for (const LoaderFile& l : loaders) {
        out += "        {" + std::to_string(l.id) + ", {kLoader" + std::to_string(l.id) + ", " +
               std::to_string(l.bytes.size()) + "}},\n";
    }
    out += "    };\n}\n";
    return out;
}
