#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

// The main log of one program run: a file of comma-separated records in the temp folder of the working
// directory, which the window, the workers and the link library append to, each a line at a time.
class CMainLog {
public:
    // The id of the window's own records: the same for all of them, never a slot number.
    static constexpr int kWindowId = -1;
    // Files of one second: the plain name, then "_1" to "_99".
    static constexpr int kMaxSuffix = 99;

    enum class Created {
        Ok,
        FolderFailed, // the temp folder cannot be made
        FileFailed,   // no new file can be created
    };

    // The local time of creation.
    using LocalTime = std::function<std::tm()>;
    // Creates a file that does not exist yet: a descriptor open for writing, or -1 with errno set
    // (EEXIST: the name is taken).
    using CreateFile = std::function<int(const std::filesystem::path&)>;
    // Told the operator's warning when the created log loses a record (a full disk, its folder gone): once,
    // until a record is written again.
    using LostRecords = std::function<void(const std::string& warning)>;

    CMainLog();

    void SetLocalTime(LocalTime localTime) { m_localTime = std::move(localTime); }
    void SetCreateFile(CreateFile createFile) { m_createFile = std::move(createFile); }
    void SetLostRecords(LostRecords lost) { m_lostRecords = std::move(lost); }

    // Creates the folder and a new log "ostrel.log.<date>_<time>[_n].csv" that no earlier run wrote, writes
    // its first line and takes the start tick. Path() names the file (or the last name tried).
    Created Create(const std::filesystem::path& workDir);
    static std::string FileName(const std::tm& when, int suffix = 0);

    bool IsOpened() const { return m_bLogOpened; }
    // The run control's check at START says whether the log can still be written.
    void SetOpened(bool opened) { m_bLogOpened = opened; }
    const std::filesystem::path& Path() const { return m_path; }
    uint32_t StartTick() const { return m_dwStartTick; }
    // Times of later records count from now (the log's creation, every STOP).
    void TakeStartTick();

    // The window's general writers: nothing is written before the log was created; the text is written as
    // given (it brings its own line end). A record that cannot be written is lost, and the standard output
    // says where and why (see also SetLostRecords).
    void Trace(const std::string& tag, const std::string& text);
    void TraceInfo(const std::string& text);
    // The window's lines of a worker's information and warning reports: written also when the log was
    // not created (they are lost then), with the slot as id and a line end added.
    void WorkerInfo(int slot, const std::string& text);
    void WorkerWarning(int slot, const std::string& text);

    // One record: time since the start tick, id, component, tag, level, text.
    static std::string Record(uint32_t elapsedMs, int id, const std::string& component,
                              const std::string& tag, int level, const std::string& text);

private:
    void Write(const std::string& record, bool reportFailure) const;

    LocalTime m_localTime;
    CreateFile m_createFile;
    LostRecords m_lostRecords;
    std::filesystem::path m_path;
    bool m_bLogOpened = false;
    uint32_t m_dwStartTick = 0;
    // A record was lost since the last one written: the loss was told.
    mutable std::atomic<bool> m_bLosing{false};
};
