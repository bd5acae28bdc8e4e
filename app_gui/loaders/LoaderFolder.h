#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A folder of loader files, each named by its LOADER resource id in decimal (161.bin): the folder's
// rules, and the C++ source of the program's table that holds each file's bytes under its id.

struct LoaderFile {
    unsigned long id = 0;
    std::filesystem::path path;
    std::string bytes; // read for a table only
};

enum class LoaderFolderUse {
    List,  // the ids a folder gives: any folder, absolute or from the current one; no file is read
    Table, // the build's KORVANE_LOADER_DIR, an absolute path: every file read whole, as one version
};

// The loader files of `dir` in id order, or false with every reason it is no loader folder in `error`.
// Names beginning with "." (.gitkeep) are not looked at.
bool ReadLoaderFolder(const std::string& dir, LoaderFolderUse use, std::vector<LoaderFile>& loaders,
                      std::string& error);

// The source of ProgramLoaderResources() (app_gui/source/window/ProgramLoaders.h) holding `loaders`.
std::string LoaderTableText(const std::vector<LoaderFile>& loaders);
