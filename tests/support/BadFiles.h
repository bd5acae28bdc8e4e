#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Files that are not what they claim to be, put where a reader expects one of its files, and a guard
// that keeps a reader that regressed into waiting on a FIFO from hanging the suite.
namespace testsupport {

enum class BadFile {
    Fifo,        // never to be waited on
    DevZeroLink, // a symbolic link to /dev/zero: endless, and no regular file
    OverLimit,   // a regular (sparse) file one byte above the reader's limit
    Folder,
    LinkLoop, // a symbolic link to itself: its status cannot be taken at all
};

inline const std::vector<BadFile> kBadFiles = {BadFile::Fifo, BadFile::DevZeroLink, BadFile::OverLimit,
                                               BadFile::Folder};

const char* Name(BadFile kind);

// Makes the bad file at `path` (its folder must exist; nothing may be there yet). `limit` is the
// reader's largest file, for OverLimit.
void PlaceBadFile(BadFile kind, const std::filesystem::path& path, std::size_t limit);

// What the platform's message for that file says ("<path> is not a regular file", "<path> is larger
// than 16 MiB: it is not read", "<path> cannot be read (<why>)"); `limitText` is the limit as the
// message writes it ("16 MiB").
std::string RefusalText(BadFile kind, const std::filesystem::path& path, const std::string& limitText);

// Runs `action` on the calling thread. Should it still run after a long grace (a reader that waits on
// one of `fifos`), every FIFO is opened and closed at both ends until the action ends, and false is
// returned: the test fails instead of hanging. True when the action ended by itself.
bool EndsWithoutWaiting(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& action);

} // namespace testsupport
