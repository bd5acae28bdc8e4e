#include "app_target/source/TableFile.h"

#include "platform/path/Path.h"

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
