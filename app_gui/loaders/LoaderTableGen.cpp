// The program's LOADER resources from a folder of loader files, each named by its resource id in decimal
// (161.bin): the C++ source that holds each file's bytes under its id. The build runs it on every build
// (LoaderTable.cmake): it reads the folder as it is then, and rewrites the source only when it would
// differ, so that a file added, removed or changed is built in and nothing else is.
//
// korvane_loadertable <folder> <output.cpp>   the table, or the folder's refusals
// korvane_loadertable --list <folder>         "ids: <id> <id>...", or the folder's refusals

#include "app_gui/loaders/LoaderFolder.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/File.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace file = platform::file;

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
    if (!list && argv[2][0] == '\0') {
        return Fail("korvane_loadertable: the output file's name is empty");
    }
    std::vector<LoaderFile> loaders;
    std::string error;
    if (!ReadLoaderFolder(list ? argv[2] : argv[1], list ? LoaderFolderUse::List : LoaderFolderUse::Table,
                          loaders, error)) {
        return Fail(error);
    }
    if (list) {
        std::string ids = "ids:";
        for (const LoaderFile& l : loaders) {
            ids += " " + std::to_string(l.id);
        }
        std::printf("%s\n", ids.c_str());
        return 0;
    }
    // Written whole beside the output and renamed into place: a failed build leaves no half table.
    const fs::path out = argv[2];
    const std::string text = LoaderTableText(loaders);
    file::WriteFailure failure;
    if (!file::HoldsExactly(out, text) &&
        !file::ReplaceFile(out, text, 0644, file::Sync::No, true, nullptr, &failure)) {
        return Fail("korvane_loadertable: cannot write " + out.string() + " (" +
                    std::strerror(failure.error) + ")");
    }
    return 0;
}
