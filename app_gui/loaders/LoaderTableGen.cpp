// The program's LOADER resources from a folder of loader files, each named by its resource id in decimal
// (161.bin): the folder's rules and the C++ source that holds each file's bytes under its id. The build
// runs it on every build (LoaderTable.cmake): it reads the folder as it is then, and rewrites the source
// only when it would differ, so that a file added, removed or changed is built in and nothing else is.
//
// korvane_loadertable <folder> <output.cpp>   the table, or the folder's refusals
// korvane_loadertable --list <folder>         "ids: <id> <id>...", or the folder's refusals

#include "platform/file/AtomicFile.h"
#include "platform/file/File.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

struct Loader {
    unsigned long id = 0;
    fs::path path;
    std::string bytes;
};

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

std::string Reason(int error) {
    return std::string("cannot be read (") + std::strerror(error) + ")";
}

// "" when the entry is a loader file (its bytes read when `read`), else why it is not one.
std::string Check(const fs::directory_entry& entry, const std::string& name, bool read, Loader& loader) {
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
    struct stat st {};
    file::ReadResult result;
    const file::Fd fd = file::OpenRegularFile(loader.path, kMaxBytes, st, result);
    if (result.status == file::ReadStatus::Ok && read) {
        // What is read counts: the file may have changed since it was opened.
        result = file::ReadOpened(fd.Get(), kMaxBytes, loader.bytes);
        if (result.status == file::ReadStatus::Ok) {
            st.st_size = static_cast<off_t>(loader.bytes.size());
        }
    }
    switch (result.status) {
    case file::ReadStatus::Ok:
        break;
    case file::ReadStatus::NotAFile:
        return "not a regular file";
    case file::ReadStatus::TooLarge:
        return std::string("larger than ") + kMaxText + " (" + std::to_string(st.st_size) + " bytes)";
    case file::ReadStatus::Missing:
    case file::ReadStatus::Failed:
        return Reason(result.error);
    }
    if (st.st_size == 0) {
        return "empty";
    }
    return "";
}

// The loader files of `dir` in id order, or false with every reason it is no loader folder in `error`.
// Names beginning with "." (.gitkeep) are not looked at.
bool ReadFolder(const std::string& dir, bool read, std::vector<Loader>& loaders, std::string& error) {
    const std::string what = "KORVANE_LOADER_DIR: " + dir;
    const fs::path folder(dir);
    if (!folder.is_absolute()) {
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
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') {
            continue;
        }
        Loader loader;
        if (const std::string why = Check(entry, name, read, loader); !why.empty()) {
            problems += "  " + name + ": " + why + "\n";
        } else {
            loaders.push_back(std::move(loader));
        }
    }
    if (!problems.empty()) {
        error = what + " holds files that are not loader files:\n" + problems +
                "Every file of the folder is built into korvaneapp: rename or remove these.";
        return false;
    }
    if (loaders.empty()) {
        error = what +
                " holds no loader file: each is named by its LOADER resource id in decimal (161.bin for the "
                "resource 161)";
        return false;
    }
    std::sort(loaders.begin(), loaders.end(), [](const Loader& a, const Loader& b) { return a.id < b.id; });
    return true;
}

void AppendImage(std::string& out, const Loader& loader) {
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

std::string TableText(const std::vector<Loader>& loaders) {
    std::string out = "// Generated by korvane_loadertable from the build's loader files. Do not edit.\n"
                      "#include \"window/ProgramLoaders.h\"\n\nnamespace {\n\n";
    for (const Loader& l : loaders) {
        AppendImage(out, l);
    }
    out += "\n} // namespace\n\nLoaderResourceTable ProgramLoaderResources() {\n    return {\n";
    for (const Loader& l : loaders) {
        out += "        {" + std::to_string(l.id) + ", {kLoader" + std::to_string(l.id) + ", " +
               std::to_string(l.bytes.size()) + "}},\n";
    }
    out += "    };\n}\n";
    return out;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return Fail("usage: korvane_loadertable <folder> <output.cpp> | --list <folder>");
    }
    const bool list = std::strcmp(argv[1], "--list") == 0;
    std::vector<Loader> loaders;
    std::string error;
    if (!ReadFolder(list ? argv[2] : argv[1], !list, loaders, error)) {
        return Fail(error);
    }
    if (list) {
        std::string ids = "ids:";
        for (const Loader& l : loaders) {
            ids += " " + std::to_string(l.id);
        }
        std::printf("%s\n", ids.c_str());
        return 0;
    }
    // Written whole beside the output and renamed into place: a failed build leaves no half table.
    const fs::path out = argv[2];
    const std::string text = TableText(loaders);
    file::WriteFailure failure;
    if (!file::HoldsExactly(out, text) &&
        !file::ReplaceFile(out, text, 0644, file::Sync::No, true, nullptr, &failure)) {
        return Fail("korvane_loadertable: cannot write " + out.string() + " (" +
                    std::strerror(failure.error) + ")");
    }
    return 0;
}
