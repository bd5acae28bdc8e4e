/*
 * Writes a partition table's images and SW boot file to disk, hands them to the sequencer as a
 * job, and works out the block 0 a run should leave. A test chooses target, images and boot file
 * first; SetUpRun then copies the records into the job and holds the files, so later changes to
 * `images` do not reach that job. GoldenBlock0 places its entries from offsets of its own rather
 * than the sequencer's layout table, so a mistake in one is not repeated in the other. Whole runs
 * go through Serve, and FlashOf reads the result from the chip.
 */
#include "PartitionFixture.h"

#include "app_sequencer/source/FirstBlock.h"

#include <cstring>

namespace seqtest {

// The same seed gives the same bytes, and a shorter pattern is the start of a longer one. The top
// byte of each step is used because the low bits of such a generator repeat quickly; seed + 1
// keeps seed 0 from starting at zero.
std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

std::vector<uint8_t> SwBootFile(int layoutVersion, std::size_t size, uint32_t protRegionSize) {
    std::vector<uint8_t> file = Pattern(size, 0xB0);
    if (const FirstBlockLayout* layout = FindFirstBlockLayout(layoutVersion)) {
        // A blank table of its own, and the layout byte.
        const uint32_t low = layout->SlotOffset(layout->slots);
        // Slots run downwards, so the last slot has the lowest offset and the table ends after
        // slot 1. With 64-byte entries and slot 1 at 0x7C0, that end is 0x800.
        const uint32_t high = layout->SlotOffset(1) + layout->entrySize;
        for (uint32_t at = low; at < high && at < size; ++at) {
            file[at] = 0xFF;
        }
        // Written after the blanking, so the layout byte survives even where it lies within the
        // blanked range.
        if (layout->versionOffset < size) {
            file[layout->versionOffset] = static_cast<uint8_t>(layoutVersion);
        }
    }
    // The four bytes at 0x40 need a file of at least 0x44 bytes; a shorter one goes without the
    // size.
    if (size >= 0x44) {
        std::memcpy(file.data() + 0x40, &protRegionSize, 4);
    }
    return file;
}

void PutU32(std::vector<uint8_t>& block, std::size_t at, uint32_t value) {
    // Uses the machine's byte order and checks no bounds: four bytes must be left from `at` on.
    std::memcpy(block.data() + at, &value, 4);
}

// The first offset where two byte strings differ, -1 when they are equal.
long FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<long>(i);
        }
    }
    // When one string is the start of the other, they differ where the shorter ends: lengths 2 and
    // 3 give 2.
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Block 0 as the run must leave it: the SW boot file, 0xFF after it, the partitions of the table in
// their slots (laid out field by field), the counter.
std::vector<uint8_t> GoldenBlock0(int layout, const std::vector<uint8_t>& swBoot, uint32_t block,
                                  const std::vector<TestImage>& images, uint32_t counter) {
    // The boot file must fit in the block, as the copy below does not check it.
    std::vector<uint8_t> b(block, 0xFF);
    std::copy(swBoot.begin(), swBoot.end(), b.begin());
    if (layout == 3 || layout == 4) {
        std::fill(b.begin() + 0x208, b.begin() + 0x2C0, 0xFF);
    }
    for (const TestImage& image : images) {
        const std::string name = image.name.empty() ? "part_" + std::to_string(image.position) : image.name;
        if (layout <= 2) {
            // Positions count from 1 and go down in steps of 64: position 3 is at 0x7C0 - 128 =
            // 0x740.
            const std::size_t at = 0x7C0 - static_cast<std::size_t>(image.position - 1) * 64;
            PutU32(b, at, image.offset);
            PutU32(b, at + 4, image.size);
            PutU32(b, at + 8,
                   image.imageSize != 0 ? image.imageSize : static_cast<uint32_t>(image.bytes.size()));
            for (std::size_t f = 12; f < 28; f += 4) {
                PutU32(b, at + f, 0xFFFFFFFF); // protected, shadow, shadow and exec address: -1
            }
            b[at + 28] = static_cast<uint8_t>(image.id);
            // The name is padded with zeros and cut at 7 bytes; "part_10" fills them all and
            // leaves no terminator.
            std::memset(b.data() + at + 29, 0, 7);
            std::memcpy(b.data() + at + 29, name.data(), std::min<std::size_t>(7, name.size()));
            PutU32(b, at + 36, 0xFFFFFFFF);
            std::memset(b.data() + at + 40, 0, 24);
        } else {
            // Entries here are 24 bytes: in layout 5, position 2 is at 0x7E8 - 24 = 0x7D0.
            const std::size_t first = layout == 5 ? 0x7E8 : 0x5E8;
            const std::size_t at = first - static_cast<std::size_t>(image.position - 1) * 24;
            PutU32(b, at, image.offset);
            PutU32(b, at + 4, image.size);
            PutU32(b, at + 8, image.attributes);
            PutU32(b, at + 12, static_cast<uint32_t>(image.id));
            std::memset(b.data() + at + 16, 0, 8);
            std::memcpy(b.data() + at + 16, name.data(), std::min<std::size_t>(8, name.size()));
        }
    }
    // The counter takes 0x3FBC to 0x3FBF, hence the least size of 0x3FC0; layout 5 has none.
    if (layout <= 4 && b.size() >= 0x3FC0) {
        PutU32(b, 0x3FBC, counter);
    }
    return b;
}

void PartitionFixture::SetUp() {
    StepsFixture::SetUp();
    UseTableFolder(tableFolderName);
}

void PartitionFixture::UseTableFolder(const std::string& name) {
    tableFolderName = name;
    std::filesystem::create_directories(TableFolder() / "IMG");
    testsupport::WriteFile(TableFile(), "[partition_table_config_start]\r\n");
}

void PartitionFixture::UseTarget(int id, int location, int cmd) {
    target = std::make_unique<CTargetConfig>();
    target->SetDefault(id);
    // The location is chosen before the table file is set, because the file belongs to the current
    // memory device.
    target->SetCurMemory(location);
    target->GetScenario()->SetCmdType(cmd);
    target->GetCurrentMemoryDevice()->SetAppFile(TableFile());
}

void PartitionFixture::UseImages(std::vector<TestImage> list) {
    images = std::move(list);
    for (const TestImage& image : images) {
        std::string bytes(image.bytes.begin(), image.bytes.end());
        testsupport::WriteFile(TableFolder() / "IMG" / ("P" + std::to_string(image.position) + ".bin"),
                               bytes);
    }
}

void PartitionFixture::UseSwBoot(int version, std::vector<uint8_t> file) {
    layout = version;
    swBoot = std::move(file);
    testsupport::WriteFile(TableFolder() / "swboot.bin", std::string(swBoot.begin(), swBoot.end()));
}

void PartitionFixture::SetUpRun() {
    SetUpRun(*seq);
}

// The images and boot file must be on disk by now, since HoldTable takes them from the table's
// folder; it returns an empty text on success.
void PartitionFixture::SetUpRun(CPartitionTestSequencer& s) {
    ASSERT_TRUE(s.SetTarget(target.get(), dir.path().string(), log));
    s.SetLoaderResources(SimLoaderResources());
    SlotJob job = host.Job(s);
    job.startTick = kStartTick;
    SlotJobMainTable& main = job.main.emplace();
    main.partitions[0].index = 0;
    job.tolvo.emplace();
    for (const TestImage& image : images) {
        CPartition p;
        p.index = image.position;
        p.id = image.id;
        p.offset = static_cast<int>(image.offset);
        p.size = static_cast<int>(image.size);
        // Lower case with a backslash, while UseImages writes IMG/P1.bin: the hold succeeds only
        // if names are matched without regard to case and the backslash separates folders.
        p.path = "img\\p" + std::to_string(image.position) + ".bin";
        p.name = image.name.empty() ? "part_" + std::to_string(image.position) : image.name;
        p.image_size = static_cast<int>(image.bytes.size());
        p.margin = p.size - p.image_size;
        p.attribute_flags = image.attributes;
        // Without the flag the record keeps its default CRC fields; with it, the CRC covers the
        // whole image.
        if (image.crc) {
            p.crc = Crc::Of(image.bytes);
            p.crc_length = static_cast<int>(image.bytes.size());
        }
        main.partitions[static_cast<std::size_t>(image.position)] = p;
    }
    job.selection = TABLES_MAIN_ONLY;
    main.file = TableFile();
    main.folder = TableFolder().string();
    main.bootFileName = "swboot.bin";
    main.bootMajorVersion = layout;
    main.bootMinorVersion = bootMinorVersion;
    // Held as START holds them: what the phone is sent from here on.
    auto held = std::make_shared<HeldTable>();
    ASSERT_EQ(HoldTable(main.folder, main.partitions, &main.bootFileName, TestHoldAsk(), *held), "");
    main.release = std::move(held);
    job.flashDb = database.HandOver();
    s.TakeJob(job);
    s.InitInstance();
    ASSERT_TRUE(s.InitSeq());
}

void PartitionFixture::UseGeometry(int memoryType, uint32_t block, uint32_t blocks, int page, int spare,
                                   uint32_t readBuffer) {
    seq->SetMemoryType(memoryType);
    seq->Common().BlockSizeBytes = block;
    // The count is kept in 16 bits, so `blocks` must not exceed 65535.
    seq->Common().NbBlock = static_cast<uint16_t>(blocks);
    seq->Common().EraseBlockTime = 700;
    seq->SetPage(page, spare);
    seq->Params().ReadBufferSize = readBuffer;
    seq->Params().TransferSize = 4096;
    // A raw transfer is one page with its spare bytes, for example 2048 + 64 = 2112.
    seq->Params().TransferRawSize = static_cast<uint32_t>(page + spare);
    seq->Params().ReservoirSize = 8;
    seq->Params().RxBufferType = RX_BUFFER_INTERNAL;
}

UsbPhone PartitionUsbRoads::Plug(const std::string& keys) {
    UsbPhone phone;
    EXPECT_EQ(PlugUsbPhone(*sim, keys, phone), "");
    // A failed plug is reported above but does not stop the test, so the phone may have no handler
    // here.
    if (phone.handler) {
        phone.Core().SetRecording(true);
    }
    return phone;
}

void PartitionUsbRoads::SetUp() {
    PartitionFixture::SetUp();
    // Before the set-up of a run: the first start re-arms the sequencer.
    seq->CreateThread();
}

void PartitionUsbRoads::Serve(UsbPhone& phone) {
    // Old reports go first, so that what a test reads afterwards belongs to this run alone.
    host.ClearReports(0);
    ASSERT_TRUE(host.StartUsb(0, phone.name, "1"));
    ASSERT_TRUE(host.RunUntilEnded(0, 120000));
    // The worker may still be busy once the end is reported; waiting for it lets a test look at
    // the sequencer's state.
    seq->Settle(host);
}

std::vector<uint8_t> PartitionUsbRoads::FlashOf(UsbPhone& phone, uint64_t offset, uint64_t n, bool raw) {
    phonesim::Bytes out;
    // Reads the simulated chip directly, not over the link, so the check does not rest on the
    // upload code.
    phone.Core().GetChip().Flash()->Read(offset, n, raw, out);
    return std::vector<uint8_t>(out.begin(), out.end());
}

} // namespace seqtest
