#pragma once

// Where the files a partition table names lie, for the window and the sequencers alike. A table is
// input from outside: its names are Windows names (either separator, any letter case) and never lead
// out of the table's folder. The folder is this machine's own name for it, taken as it is.

#include "platform/file/File.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

// The file a table names under its folder: found whatever the letter case of its components, or the
// exact (not existing) path when nothing matches. An empty, absolute or ".." name leads nowhere: nullopt.
std::optional<std::filesystem::path> TableFilePath(const std::string& folder, const std::string& stored);

// The same, when a regular file is there.
std::optional<std::filesystem::path> FindTableFile(const std::string& folder, const std::string& stored);

// Why a name of a table is looked for nowhere: "no file named in the table" or "leads out of the table's
// folder". Empty for a name under the folder.
std::string UnusableTableName(const std::string& stored);

// Opens the file a table names for reading, never waiting on a FIFO or a device: the descriptor and its
// status in `st`, or an invalid one with why in `why` ("missing", "leads out of the table's folder",
// "cannot be read: <reason>"...) and, for a name under the folder, the open's result in `result`.
// `shown` names it for the operator: its place under the folder, or the name as written when it is
// looked for nowhere.
platform::file::Fd OpenTableFile(const std::string& folder, const std::string& stored, std::string& shown,
                                 std::string& why, struct stat& st, platform::file::ReadResult& result);
