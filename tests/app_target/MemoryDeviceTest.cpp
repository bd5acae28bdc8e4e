/*
 * Checks how a CMemoryDevice turns its type and page-size codes into texts and byte counts, and
 * how it loads from and saves to an ini section. Saving compares values with what the file holds,
 * so equal settings leave the bytes alone and zero or empty settings create no key.
 */
#include "app_target/source/MemoryDevice.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(MemoryDevice, TextsAndPageSizes) {
    struct Case {
        int code;
        const char* typeText;
        const char* pageText;
        int pageBytes;
    } cases[] = {
        {0, " ", "Page+Spare", 0},
        {1, "Static RAM", "512B", 512},
        {2, "NOR Flash", "2KB", 2048},
        {3, "Pellix Flash", "4KB", 4096},
        {4, " ", " ", 0},
        {7, " ", " ", 0},
        {-1, " ", " ", 0},
    };
    // One code drives both lookups. Code 0 has a page text but a size of 0 bytes, and codes past
    // either table give a single blank.
    for (const Case& c : cases) {
        CMemoryDevice m;
        m.SetSpecificLocationType(c.code);
        m.SetPageSize(c.code);
        EXPECT_EQ(m.GetSpecificLocationTypeName(), c.typeText) << c.code;
        // The cast turns -1 into the largest unsigned value, which must fall outside the table
        // like 7 does.
        EXPECT_EQ(CMemoryDevice::GetLocationTypeText(static_cast<unsigned>(c.code)), c.typeText) << c.code;
        EXPECT_EQ(CMemoryDevice::GetPageSizeText(static_cast<unsigned>(c.code)), c.pageText) << c.code;
        EXPECT_EQ(m.GetPageSizeBytes(), c.pageBytes) << c.code;
    }
}

TEST(MemoryDevice, ReadsAndWritesOnlyWhatDiffers) {
    testsupport::TempDir dir;
    const auto path = dir / "korvane.ini";
    testsupport::WriteFile(path, "[m]\r\nlocation_name=NAND Interface\r\nbase_address=FFFFFFFF\r\n"
                                 "specific_location_type=0\r\npage_size=2\r\n");
    const CIniFile ini(path.string());
    CMemoryDevice m;
    m.SetTolvoFile("tolvo.ptt");
    EXPECT_EQ(m.ReadConfig("m", ini), 1);
    EXPECT_EQ(m.GetBaseAddress(), kLocationAbsent);
    EXPECT_EQ(m.GetPageSize(), PAGE_SIZE_2K);
    EXPECT_EQ(m.GetTolvoFile(), "tolvo.ptt"); // never part of the file

    const std::string before = testsupport::ReadFile(path);
    // The address is stored as FFFFFFFF without a prefix; an unchanged file shows that the value
    // was compared, not its spelling.
    m.WriteConfig("m", ini);
    EXPECT_EQ(testsupport::ReadFile(path), before);

    m.SetBaseAddress(0x2FFE1000);
    m.SetAppFile("D:\\img\\app.bin");
    m.WriteConfig("m", ini);
    EXPECT_EQ(testsupport::ReadFile(path),
              "[m]\r\nlocation_name=NAND Interface\r\nbase_address=0x2FFE1000\r\n"
              "specific_location_type=0\r\npage_size=2\r\n"
              "app_file=D:\\img\\app.bin\r\n");

    // Defaults are set first so that the empty and zero results prove the read replaced them.
    // ReadConfig returns 1 even for an absent section.
    CMemoryDevice missing;
    missing.SetDefault(1, MEMORY_DEVICE_NAND);
    EXPECT_EQ(missing.ReadConfig("absent", ini), 1);
    EXPECT_EQ(missing.GetLocationName(), "");
    EXPECT_EQ(missing.GetBaseAddress(), 0u);
    EXPECT_EQ(missing.GetPageSize(), 0);

    const CIniFile fresh((dir / "fresh.ini").string());
    CMemoryDevice zero;
    zero.SetBaseAddress(0);
    zero.WriteConfig("z", fresh);
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh.ini")); // all empty or 0: no key to write
    // The absent marker is 0xFFFFFFFF, not 0, so it does need a key.
    zero.SetBaseAddress(kLocationAbsent);
    zero.WriteConfig("z", fresh);
    EXPECT_EQ(testsupport::ReadFile(dir / "fresh.ini"), "[z]\r\nbase_address=0xFFFFFFFF\r\n");
}
