#pragma once

// The window's records of a main log, read back: "<tag>|<text>" each, the text without its line end.

#include "TestSupport.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace loglines {

inline std::vector<std::string> Records(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(log));
    std::string line;
    while (std::getline(in, line)) {
        // time, id, component, tag, level, text
        std::size_t at = 0;
        std::string fields[5];
        bool whole = true;
        for (std::string& field : fields) {
            const std::size_t comma = line.find(',', at);
            if (comma == std::string::npos) {
                whole = false;
                break;
            }
            field = line.substr(at, comma - at);
            at = comma + 1;
        }
        if (whole && fields[2] == "MMI") {
            out.push_back(fields[3] + "|" + line.substr(at));
        }
    }
    return out;
}

// The texts of the records from `from` on.
inline std::vector<std::string> Texts(const std::filesystem::path& log, std::size_t from = 0) {
    std::vector<std::string> out;
    const std::vector<std::string> all = Records(log);
    for (std::size_t i = from; i < all.size(); ++i) {
        out.push_back(all[i].substr(all[i].find('|') + 1));
    }
    return out;
}

} // namespace loglines
