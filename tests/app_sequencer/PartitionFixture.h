#pragma once

// The partition sequencer of slot 0 for tests: its steps public, the host playing its window on a test
// clock, the flash database bound from libkvrdb.so, and a partition table of three images with a SW
// boot file of a chosen layout in a folder of its own. Steps run either on the test thread against fake
// link functions (the error manager's throw caught), or as whole runs on simulated phones through the
// loaded link libraries.

#include "HoldAlone.h"
#include "StepsFixture.h"

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/PartitionFiles.h"
#include "app_target/source/Crc.h"
#include "app_target/source/TargetConfig.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/usb/UsbBus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace seqtest {

// What the tests' holds ask: no sums, a copy where the image's folder takes none (a run as another user
// may not write there).
inline HoldAsk TestHoldAsk() {
    HoldAsk ask;
    ask.places = {std::filesystem::temp_directory_path()};
    return ask;
}

class CPartitionTestSequencer : public CStepsTestSequencer<CMultipleFileSequencer> {
public:
    using CMultipleFileSequencer::BuildPttPartitionTable;
    using CMultipleFileSequencer::ComparePartitionTables;
    using CMultipleFileSequencer::DownloadPartitionBlocks;
    using CMultipleFileSequencer::DownloadPartitionFile;
    using CMultipleFileSequencer::EraseArea;
    using CMultipleFileSequencer::FillFirstBlock;
    using CMultipleFileSequencer::FindPartitionByAddress;
    using CMultipleFileSequencer::InitBadBlockManagement;
    using CMultipleFileSequencer::IsSwBootPttValid;
    using CMultipleFileSequencer::LD_CheckCrc;
    using CMultipleFileSequencer::LD_Init;
    using CMultipleFileSequencer::LD_LoadData;
    using CMultipleFileSequencer::LD_ReadFirstBlock;
    using CMultipleFileSequencer::LD_UploadData;
    using CMultipleFileSequencer::ProcessEraseCmd;
    using CMultipleFileSequencer::ProcessUploadCmd;
    using CMultipleFileSequencer::ProcessWriteCmd;
    using CMultipleFileSequencer::ReadFlashPartitionTable;
    using CMultipleFileSequencer::ReadSwBootPartitionTable;
    using CMultipleFileSequencer::RefuseImagesNotHeld;
    using CMultipleFileSequencer::RefuseImagesPastTheirPartitions;
    using CMultipleFileSequencer::SaveFirstBlockBackup;
    using CMultipleFileSequencer::TellReleaseChangedSinceStart;
    using CMultipleFileSequencer::UpdateFirstBlock;
    using CMultipleFileSequencer::UpdateImageSize;

    CPartition& Main(int i) { return m_MainPartitions[static_cast<std::size_t>(i)]; }
    CPartition& Tolvo(int i) { return m_TolvoPartitions[static_cast<std::size_t>(i)]; }
    // What a test changes of the job the sequencer took.
    std::string& BootFileName() { return m_strBootFileName; }
    int& BootMajorVersion() { return m_nBootMajorVersion; }
    int& BootMinorVersion() { return m_nBootMinorVersion; }
    std::string& TolvoFile() { return m_strTolvoFile; }
    std::string& TolvoFolder() { return m_strTolvoFolder; }
    // The files of each table START held for the run.
    const SharedHeldTable& MainRelease() const { return m_MainRelease; }
    const SharedHeldTable& TolvoRelease() const { return m_TolvoRelease; }
    // The main table's image at `position` taken as holding `bytes` bytes: for the sizes alone, without
    // a copy of that size.
    void HoldAtSize(int position, uint64_t bytes) {
        auto held = std::make_shared<HeldTable>();
        held->images = m_MainRelease->images;
        held->boot = m_MainRelease->boot;
        auto image = std::make_shared<HeldFile>();
        image->path = held->images[static_cast<std::size_t>(position)]->path;
        image->copy = platform::file::Fd(::dup(held->images[static_cast<std::size_t>(position)]->copy.Get()));
        image->size = bytes;
        held->images[static_cast<std::size_t>(position)] = std::move(image);
        m_MainRelease = std::move(held);
    }
    // The main table's image at `position` held from `folder` in place of the table's own folder, as
    // START holds the image of a main entry whose Tolvo flag names the Tolvo folder.
    void HoldMainImageFrom(int position, const std::string& folder) {
        auto held = std::make_shared<HeldTable>();
        held->images = m_MainRelease->images;
        held->boot = m_MainRelease->boot;
        const CPartition& p = m_MainPartitions[static_cast<std::size_t>(position)];
        EXPECT_EQ(HoldTableFile(folder, p.path, p.id, TestHoldAsk(),
                                held->images[static_cast<std::size_t>(position)]),
                  "");
        m_MainRelease = std::move(held);
    }
    // The release held again as START holds it, of the records and files as they are now: for a test
    // that changes the records after the set-up.
    void HoldTables() {
        for (const bool tolvo : {false, true}) {
            auto held = std::make_shared<HeldTable>();
            EXPECT_EQ(HoldTable(tolvo ? m_strTolvoFolder : m_strMainFolder,
                                tolvo ? m_TolvoPartitions : m_MainPartitions,
                                tolvo ? nullptr : &m_strBootFileName, TestHoldAsk(), *held),
                      "");
            (tolvo ? m_TolvoRelease : m_MainRelease) = std::move(held);
        }
    }
    void SelectTables(bool main, bool tolvo) {
        m_bMainSelected = main ? 1 : 0;
        m_bTolvoSelected = tolvo ? 1 : 0;
    }
    std::vector<uint8_t>& Image() { return m_FirstBlockImage; }
    std::vector<uint8_t>& Read() { return m_FirstBlockRead; }
    uint8_t& FirstBlockUpdate() { return m_bFirstBlockUpdate; }
    int& PttUpdateSource() { return m_nPttUpdateSource; }
    int ProtRegionSize() const { return m_nProtRegionSize; }
    int& SecureChip() { return m_bSecureChip; }
    int& RcbSize() { return m_nRcbSize; }
    std::array<uint8_t, 20480>& RcbBuffer() { return m_RcbBuffer; }
    int FormatBbmFlag() const { return m_bFormatBbm; }
    LinkRecord& Record() { return m_Link.Record(); }
    std::string Ident() const { return ProductIdentityText(m_ProductId, m_nProductIdLength, m_nSequencerId); }
    void** LinkHandle() { return m_Link.HandleCell(); }
    // Until the worker handled every message posted so far (a run goes on after its FINISH).
    void Settle(SequencerHost& host) {
        const int before = pings_.load();
        Post(kPing, 0, 0);
        host.RunUntil([&] { return pings_.load() > before; });
    }

protected:
    void OnMessage(const platform::ThreadMessage& message) override {
        if (message.message == kPing) {
            ++pings_;
            return;
        }
        CMultipleFileSequencer::OnMessage(message);
    }

private:
    static constexpr uint32_t kPing = WM_APP + 251;
    std::atomic<int> pings_{0};
};

// One partition of the test table and its image.
struct TestImage {
    int position = 0;
    int id = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
    std::string name;
    bool crc = false;       // the table carries its CRC
    uint32_t imageSize = 0; // in block 0's table when not the file's length
    uint32_t attributes = 0;
};

// Bytes that differ from block to block and from partition to partition.
std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed);

// A SW boot file of a layout: code bytes, its layout byte, a protected-region size at 0x40; `entries`
// partition-table entries of its own (copied from a table built from the partitions), the rest blank.
std::vector<uint8_t> SwBootFile(int layout, std::size_t size, uint32_t protRegionSize = 0x1000);

void PutU32(std::vector<uint8_t>& block, std::size_t at, uint32_t value);
// The first offset where two byte strings differ, -1 when they are equal.
long FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Block 0 as a run must leave it: the SW boot file, 0xFF after it, the partitions of the table in their
// slots (laid out field by field), the counter (layouts 1 to 4).
std::vector<uint8_t> GoldenBlock0(int layout, const std::vector<uint8_t>& swBoot, uint32_t block,
                                  const std::vector<TestImage>& images, uint32_t counter);

class PartitionFixture : public StepsFixture<CPartitionTestSequencer> {
protected:
    void SetUp() override;

    // Target `id` with its location `location` current and the command mask; the three-image table.
    void UseTarget(int id, int location, int cmd);
    // The images of the table, written into the table's folder (three partitions by default).
    void UseImages(std::vector<TestImage> images);
    // The SW boot file of the table and its layout.
    void UseSwBoot(int layout, std::vector<uint8_t> file);
    // Hands the table, files and database to the sequencer as the window does before a run.
    void SetUpRun();
    void SetUpRun(CPartitionTestSequencer& sequencer);

    // The geometry the steps on the test thread work on.
    void UseGeometry(int memoryType, uint32_t block, uint32_t blocks, int page, int spare,
                     uint32_t readBuffer);

    std::filesystem::path TableFolder() const { return dir / tableFolderName; }
    std::string TableFile() const { return (TableFolder() / "table.ptt").string(); }
    // The table, its images and SW boot file from now on in the folder of that name under the scratch
    // folder (as this machine names it).
    void UseTableFolder(const std::string& name);

    std::string tableFolderName = "table";
    std::vector<TestImage> images;
    int layout = 1;
    int bootMinorVersion = 1;
    std::vector<uint8_t> swBoot;
};

// The same with a simulated USB bus as the process bus.
class PartitionUsbRoads : public PartitionFixture {
protected:
    void SetUp() override;
    UsbPhone Plug(const std::string& keys);
    // Serves the phone as the window serves a phone that arrived for slot 0, until the run ended.
    void Serve(UsbPhone& phone);
    // Flash bytes of the phone (raw: pages with their spare bytes).
    static std::vector<uint8_t> FlashOf(UsbPhone& phone, uint64_t offset, uint64_t n, bool raw = false);

    std::shared_ptr<phonesim::SimBus> sim = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{sim};
};

} // namespace seqtest
