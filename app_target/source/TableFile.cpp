/*
 * Turns a name written in a partition table into a path under the table's folder, and opens it or
 * says in words why not. A name must pass IsContainedName before it is resolved.
 */
#include "app_target/source/TableFile.h"

#include "platform/path/Path.h"

#include <cstring>
#include <limits>
#include <system_error>

std::optional<std::filesystem::path> TableFilePath(const std::string& folder, const std::string& stored) {
    if (!platform::path::IsContainedName(stored)) {
        return std::nullopt;
    }
    return platform::path::Resolve(std::filesystem::path(folder), stored);
}

std::optional<std::filesystem::path> FindTableFile(const std::string& folder, const std::string& stored) {
    std::optional<std::filesystem::path> path = TableFilePath(folder, stored);
    std::error_code ec;
    // The error_code overload returns false on a failed query instead of throwing, so such a file
    // counts as not found.
    if (!path || !std::filesystem::is_regular_file(*path, ec)) {
        return std::nullopt;
    }
    return path;
}

std::string UnusableTableName(const std::string& stored) {
    if (stored.empty()) {
        return "no file named in the table";
    }
    return platform::path::IsContainedName(stored) ? std::string() : "leads out of the table's folder";
}

platform::file::Fd OpenTableFile(const std::string& folder, const std::string& stored, std::string& shown,
                                 std::string& why, struct stat& st, platform::file::ReadResult& result) {
    result = {};
    if (why = UnusableTableName(stored); !why.empty()) {
        shown = stored;
        return {};
    }
    // The dereference relies on the check above: an empty reason means IsContainedName accepted
    // the name, the same test on which TableFilePath gives nullopt.
    const std::filesystem::path found = *TableFilePath(folder, stored);
    shown = found.string();
    platform::file::Fd fd =
        platform::file::OpenRegularFile(found, std::numeric_limits<std::size_t>::max(), st, result);
    if (fd.Valid()) {
        return fd;
    }
    // why is still empty here, so each branch has to fill it.
    switch (result.status) {
    case platform::file::ReadStatus::Missing:
        why = "missing";
        break;
    case platform::file::ReadStatus::NotAFile:
        why = "cannot be read: not a regular file";
        break;
    default:
        why = std::string("cannot be read: ") + std::strerror(result.error);
        break;
    }
    return fd;
}
