#pragma once

#include <filesystem>
#include <set>
#include <string>

// What saves leave beside a file while they write it (".<name>.kvrtmp-XXXXXX"): the temporary a killed save
// left (nobody holds it), and the one of a save that still runs (held locked, as every writer holds its
// own until the rename).
namespace testsupport {

// Makes the temporary of a save of `file` that was killed while it wrote; returns its path.
std::filesystem::path PlaceKilledSaveTemporary(const std::filesystem::path& file);

// The temporary of a save of `file` that runs while this object lives.
class LiveSaveTemporary {
public:
    explicit LiveSaveTemporary(const std::filesystem::path& file);
    ~LiveSaveTemporary();
    LiveSaveTemporary(const LiveSaveTemporary&) = delete;
    LiveSaveTemporary& operator=(const LiveSaveTemporary&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// The names of the temporaries beside `file`.
std::set<std::string> TemporariesOf(const std::filesystem::path& file);

} // namespace testsupport
