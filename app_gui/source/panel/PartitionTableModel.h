#pragma once

#include "app_target/source/IniFile.h"
#include "app_target/source/Partition.h"
#include "panel/TableSource.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {
class IDialogs;
}

// One partition table (the main one or the Tolvo one) read from a .ptt file, with its checks, and the
// dialog that shows it without its window: the Qt dialog (PartitionTableDialog) draws the pages from
// this object and forwards the operator's actions to it. The "Selected" values of the pages live here, so
// that a reload of the same table keeps the operator's choices while no dialog is open.
class CPartitionTableModel : public ITableSource {
public:
    static constexpr int kPages = 5;
    static constexpr int kSlotsPerPage = 4;

    static constexpr const char* kOverlapMessage = "Partition Table File has some partition overlapped ";
    static constexpr const char* kTooManyMessage = "Partition Table File has more than 20 partitions";

    // Control ids of one page (dialog 164), by slot 1..4.
    struct SlotControls {
        int name, path, size, content, margin, selected;
    };
    static constexpr std::array<SlotControls, kSlotsPerPage> kSlotControls = {{
        {1063, 1065, 1064, 1066, 1067, 1059},
        {1068, 1069, 1070, 1071, 1072, 1060},
        {1073, 1074, 1075, 1076, 1077, 1061},
        {1078, 1079, 1080, 1081, 1082, 1062},
    }};
    static constexpr int kPathEdit = 1066;     // of dialog 162
    static constexpr int kTabControl = 1060;   // of dialog 162
    static constexpr int kBrowseButton = 1067; // of dialog 162

    // What a page slot shows.
    struct SlotView {
        std::string name, path, size, content, margin; // empty when the slot is cleared
        bool enabled = false;                          // the "Selected" box
        bool checked = false;
    };

    explicit CPartitionTableModel(platform::ui::IDialogs& dialogs);

    // Where the lines about images that cannot be read go (the main log).
    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

    void SetTablePath(const std::string& path);
    void SetTableFolder(const std::string& folder) { m_strTableFolder = folder; }
    std::string GetTablePath() const override { return m_strTablePath; }
    std::string GetTableFolder() const override { return m_strTableFolder; }
    std::string GetShownPath() const { return m_strShownPath; }
    int GetPartitionCount() const override { return m_nPartitions; }
    CPartition GetPartition(int index) const override;
    std::string GetBootFileName() const override { return m_strBootFileName; }
    int GetBootMajorVersion() const override { return m_nLayoutMajor; }
    int GetBootMinorVersion() const override { return m_nLayoutMinor; }
    void SetTolvoTable(int flag) { m_bTolvoTable = flag; }
    void SetLoaded(int flag);
    int IsLoaded() const { return m_bLoaded; }
    // What the dialog tells about the table file it shows when it holds no accepted table: which file
    // could not be read and why, or held no partition; empty for an accepted table or no file at all.
    const std::string& GetProblem() const { return m_strProblem; }
    // The dialog's red line: GetProblem's text, then a line for each partition on the pages whose image
    // is missing or cannot be read; empty when there is nothing to tell.
    std::string GetShownProblems() const;

    // Reads the table file when it exists and checks it; 1 when it holds at least one accepted partition.
    int LoadPartitionTable();
    // Reads the table unless this object holds the accepted table of that path already (keeping the
    // operator's choices); 1 when it then holds an accepted table.
    int EnsureLoaded();
    // Reads the table file again; partitions shown on the pages for this table keep their "Selected".
    void ReloadPartitionTable();
    void TakeHold(TableHold hold) override;
    SharedHeldTable HeldRelease() const override { return m_held; }
    void DropRelease() override;
    int CheckMd5List(int skipBootLoaderSearch) override;
    std::string Md5ListProblem() const override { return m_strMd5Problem; }
    void DeselectAllPartitions() override;
    void RestorePartitionSelection() override;
    // The table fails when two partitions overlap or one ends beyond 4 GiB.
    bool CheckOverlap() const;
    // The MD5 of a file as the lists hold it (32 lower-case hexadecimal characters); nothing when the file
    // cannot be read in full.
    static std::optional<std::string> ComputeFileMd5(const std::filesystem::path& file);

    // The dialog without its window.
    void OnInitDialog();
    // The dialog's Browse button; true when a file was chosen.
    bool OnBrowse();
    void OnOK();
    void OnCancel();
    // A click on the "Selected" box of partition `index` (1..20).
    void OnSelectedClicked(int index, bool checked);

    static int PageOfPartition(int index); // 0..4, or -1
    static int SlotOfPartition(int index); // 1..4, or -1
    static std::string PageTitle(int page);
    // The slot that shows partition `index` (1..20); a cleared slot for any other index.
    SlotView Slot(int index) const;

private:
    // What the table file gave of the values derived from an image's size.
    struct RawValues {
        int protection = -1;
        int shadow = -1;
    };
    struct Snapshot {
        std::array<CPartition, kPartitionSlots> partitions;
        std::array<RawValues, kPartitionSlots> raw;
        std::string folder, path, bootFileName, problem;
        int count = 0, layoutMajor = 0, layoutMinor = 0;
    };

    void ReadHeader();
    CPartition ReadPartition(int index, RawValues& raw) const;
    // The values the reader derives from the size of an entry's image: image size, margin, and in
    // layouts 1 and 2 protection and shadow.
    void DeriveFromImage(CPartition& p, uint64_t imageSize, const RawValues& raw) const;
    // Reads header and partitions from m_iniFile; entries after the last partition become unused.
    void ReadTable();
    void Reject(const char* message);
    // "<table path>: <message>", for the dialog's line.
    std::string Refusal(const char* message) const;
    void ShowPartitions(const std::array<CPartition, kPartitionSlots>& entries, int count);
    void ReadSelection(CPartition& partition) const;
    void SaveState();
    void RestoreState();
    bool SlotsShowTable(int index) const;
    void Log(const std::string& line) const;

    platform::ui::IDialogs& m_dialogs;
    std::function<void(const std::string&)> m_log;

    std::string m_strShownPath;
    int m_bTolvoTable = 0;
    std::array<int, kMaxPartitions> m_savedSelected{};
    CIniFile m_iniFile;
    std::array<CPartition, kPartitionSlots> m_partitions{};
    std::string m_strTableFolder;
    std::string m_strTablePath;
    int m_nPartitions = 0;
    int m_bLoaded = 0;
    // The path whose accepted table the entries hold while m_bLoaded is 1.
    std::string m_strLoadedPath;
    Snapshot m_backup;
    std::string m_strBootFileName;
    int m_nLayoutMajor = 0;
    int m_nLayoutMinor = 0;
    std::string m_strProblem;
    std::string m_strMd5Problem;
    SharedHeldTable m_held; // the files START's last hold gave, until the run's job takes them
    // What each entry's MD5 list line is compared with (TableHold).
    std::array<SharedHeldFile, kPartitionSlots> m_listFiles{};
    std::array<RawValues, kPartitionSlots> m_raw{};
    std::string m_strImageProblems; // of the partitions the pages show

    // The pages: what each slot shows, and for which table its "Selected" values were shown.
    std::array<SlotView, kMaxPartitions> m_slots{};
    std::array<int, kMaxPartitions> m_slotSelected;
    std::string m_strSlotsPath;
    int m_nSlotsShown = 0;
};
