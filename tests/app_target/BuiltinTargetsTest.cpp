/*
 * Checks the built-in target table from two sides. The plain lookups are tested by id, position
 * and memory index, including values just outside the table. CTargetConfig and CMemoryDevice are
 * then filled through SetDefault and read back field by field. Several tests put marker values
 * into an object before defaulting it, so that a field which was overwritten can be told from one
 * that was kept.
 */
#include "app_target/source/BuiltinTargets.h"
#include "app_target/source/TargetConfig.h"

#include <gtest/gtest.h>

// Ids count from 1 and positions from 0, so position 13 and id 14 must give the very same record,
// compared here by pointer. A lookup outside the table answers with null, which callers have to
// test before they dereference it.
TEST(BuiltinTargets, PlainTableByIdAndPosition) {
    ASSERT_EQ(BuiltinTargets().size(), 16u);
    EXPECT_EQ(FindBuiltinTarget(0), nullptr);
    EXPECT_EQ(FindBuiltinTarget(17), nullptr);
    EXPECT_EQ(BuiltinTargetAt(16), nullptr);
    // Position 13 is the window's default current target.
    ASSERT_NE(BuiltinTargetAt(13), nullptr);
    EXPECT_STREQ(BuiltinTargetAt(13)->target_name, "Velbo-1");
    EXPECT_EQ(BuiltinTargetAt(13), FindBuiltinTarget(14));
    EXPECT_EQ(FindBuiltinTarget(11)->otp.otp_length, 2048);
    EXPECT_EQ(FindBuiltinTarget(7)->signature.signature_return, 77);
    EXPECT_EQ(FindBuiltinLocation(12, MEMORY_DEVICE_NAND)->base_address, 0x74002000u);
    // A location needs both keys in range: first an unknown target with a valid index, then a
    // known target with an index beyond the locations.
    EXPECT_EQ(FindBuiltinLocation(17, 0), nullptr);
    EXPECT_EQ(FindBuiltinLocation(1, 10), nullptr);
}

TEST(BuiltinTargets, SpotChecksOfTheRecords) {
    // One object goes through all the targets of this test, so each SetDefault also has to replace
    // what the previous target left behind.
    CTargetConfig t;

    t.SetDefault(13);
    EXPECT_EQ(t.GetTargetName(), "Dunaro-4");
    EXPECT_EQ(t.IsDunaroFamily(), 1);
    EXPECT_EQ(t.GetMainLoaderId(), 288);
    EXPECT_EQ(t.GetLoaderOfMainLoaderId(), 289);
    EXPECT_EQ(t.GetFbLoaderId(), 290);
    EXPECT_EQ(t.GetUartLoaderOfMainLoaderId(), 291);
    EXPECT_EQ(t.GetTwoStepLoader(), 1);
    EXPECT_EQ(t.GetSecondLoaderMemory(), MEMORY_DEVICE_SCRAM);
    EXPECT_EQ(t.GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress(), 0x30001000u);
    EXPECT_EQ(t.GetScenario()->GetOtpArray().size(), 193u);

    // The object still holds target 13 here. Its 193-entry OTP array has to shrink to one entry,
    // and its family's loader and OTP settings must not show through in the values below.
    t.SetDefault(10);
    EXPECT_EQ(t.GetTargetName(), "Dunaro-1");
    EXPECT_EQ(t.GetTargetUsb(), 0);
    EXPECT_EQ(t.GetTargetUsbIsInUse(), 0);
    EXPECT_EQ(t.GetTargetUart(), 1);
    EXPECT_EQ(t.GetOtpLength(), 0);
    EXPECT_EQ(t.GetScenario()->GetOtpArray(), std::vector<int>{0}); // the lock word alone
    EXPECT_EQ(t.GetSignatureLength(), 0);
    EXPECT_EQ(t.GetCalcSigAvailable(), 0);
    EXPECT_EQ(t.GetAesSupported(), 0);
    EXPECT_EQ(t.GetTargetAesMode(), -1);
    EXPECT_EQ(t.GetCurMemory(), MEMORY_DEVICE_EXTBUS_CS1);

    // The variants load their plain variant's main loader first, their own into S/D-DRAM.
    struct Variant {
        int id;
        int plainMain;
        int ownMain;
    } variants[] = {{8, 224, 247}, {15, 239, 249}};
    for (const Variant& v : variants) {
        t.SetDefault(v.id);
        EXPECT_EQ(t.GetLoaderOfMainLoaderId(), v.plainMain) << v.id;
        EXPECT_EQ(t.GetMainLoaderId(), v.ownMain) << v.id;
        EXPECT_EQ(t.GetSecondLoaderMemory(), MEMORY_DEVICE_SDRAM) << v.id;
        EXPECT_EQ(t.GetTargetMorvik(), 1) << v.id;
        EXPECT_EQ(t.GetCurMemory(), MEMORY_DEVICE_EXTBUS_CS0) << v.id;
        EXPECT_EQ(t.GetMemoryDevice(MEMORY_DEVICE_EXTBUS_CS0)->GetSpecificLocationTypeName(), "Pellix Flash");
    }
    // The loop already ended on id 15. Defaulting it again keeps these checks independent of the
    // order and content of the variants list.
    t.SetDefault(15);
    EXPECT_EQ(t.GetTargetName(), "Velbo-1_Morvik");
    EXPECT_EQ(t.GetPkiSupported(), 1);
    EXPECT_EQ(t.GetBootRomLoadMaxRam(), 0x2D800u);

    // An unknown id: the reset record with defaulted sub-records; cur_memory keeps its value.
    t.SetCurMemory(9);
    // The current memory was set to 9 just before, so reading 9 afterwards proves that defaulting
    // neither reset it nor took a value from a record.
    t.SetDefault(17);
    // The unknown id is stored rather than refused. The object alone therefore shows the failed
    // lookup only through its reset fields, such as the empty name.
    EXPECT_EQ(t.GetTargetId(), 17);
    EXPECT_EQ(t.GetTargetName(), "");
    EXPECT_EQ(t.GetTargetType(), TARGET_TYPE_DUNARO);
    EXPECT_EQ(t.GetTargetVisible(), 1);
    EXPECT_EQ(t.GetMainLoaderId(), 0);
    EXPECT_EQ(t.GetOtpLength(), 0);
    EXPECT_EQ(t.GetCurMemory(), 9);
    EXPECT_EQ(t.GetScenario()->GetCmdType(), CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    EXPECT_EQ(t.GetScenario()->GetOtpArray().size(), 1u);
    EXPECT_EQ(t.GetLinkConfig(LINK_LD_USER)->GetLinkRecord()->parity, 2);
}

TEST(BuiltinTargets, EveryTargetVisibleAndSerialDefaultsPerFamily) {
    // A fresh object per id keeps values of one target from hiding a gap in the next one's record.
    for (int id = 1; id <= 16; ++id) {
        CTargetConfig t;
        t.SetDefault(id);
        // Target 10 is the one exception: it does not change the UART configuration, and its boot
        // ROM does not change stop bits or parity either.
        const int expectedChange = id == 10 ? 0 : 1;
        EXPECT_EQ(t.GetTargetVisible(), 1) << id;
        EXPECT_EQ(t.GetTargetUartChangeConfig(), expectedChange) << id;
        EXPECT_EQ(t.GetBootRomUartChangeStopParity(), expectedChange) << id;
        EXPECT_EQ(t.GetTargetUsbIsInUse(), t.GetTargetUsb()) << id;
        for (int link = 0; link < kLinkConfigCount; ++link) {
            const LinkRecord* r = t.GetLinkConfig(link)->GetLinkRecord();
            EXPECT_EQ(r->type, LINK_TYPE_SERIAL);
            // The condition covers the whole range test: ids 10 to 13 expect parity 0 and the
            // others 2, on each link configuration of the target.
            EXPECT_EQ(r->parity, id >= 10 && id <= 13 ? 0 : 2) << id;
        }
    }
}

TEST(BuiltinTargets, DefaultingKeepsTheOperatorsChoices) {
    CTargetConfig t;
    t.SetOtpFile("otp.txt");
    t.SetCheckBurnOtpWithLoader(1);
    t.SetSkipReadErrors(1);
    t.SetExtLoader(true);
    // The setters have to run before this call, since the test is about what defaulting does to
    // values already present. Three of them survive; the external loader flag is the counter-case
    // and returns to 0.
    t.SetDefault(5);
    EXPECT_EQ(t.GetOtpFile(), "otp.txt");
    EXPECT_EQ(t.GetCheckBurnOtpWithLoader(), 1);
    EXPECT_EQ(t.GetSkipReadErrors(), 1);
    EXPECT_EQ(t.GetExtLoader(), 0);
}

TEST(BuiltinTargets, LocationMarks) {
    struct Case {
        int id;
        int index;
        const char* name;
        uint32_t base;
        int type;
        int page; // page size after defaulting a location whose page size was 3
    } cases[] = {
        {1, MEMORY_DEVICE_EXTBUS_CS3, "ExtBus_CS3", 0xB0000000u, LOCATION_TYPE_NOR_FLASH, 3},    // N
        {3, MEMORY_DEVICE_NAND, "NAND Interface", kLocationAbsent, LOCATION_TYPE_NONE, 3},       // absent
        {12, MEMORY_DEVICE_NAND, "NAND Interface", 0x74002000u, LOCATION_TYPE_NONE, 0},          // pg0
        {9, MEMORY_DEVICE_EXTBUS_CS3, "ExtBus_CS3", 0xA4000000u, LOCATION_TYPE_PELLIX_FLASH, 0}, // P
        {16, MEMORY_DEVICE_EXTBUS_CS2, "ExtBus_CS2", kLocationAbsent, LOCATION_TYPE_PELLIX_FLASH, 0},
        {10, MEMORY_DEVICE_EXTBUS_CS3, "ExtBus_CS3", kLocationAbsent, LOCATION_TYPE_NONE, 3},
        {14, MEMORY_DEVICE_EMMC2, "eMMC2 Interface", 0xC3007000u, LOCATION_TYPE_NONE, 3},
        {11, MEMORY_DEVICE_SCRAM, "Internal RAM", 0x2FFE1000u, LOCATION_TYPE_NONE, 3},
        {4, MEMORY_DEVICE_USER, "User Defined", 0x20000000u, LOCATION_TYPE_NONE, 3},
    };
    for (const Case& c : cases) {
        CMemoryDevice m;
        // The markers are chosen to be telling. No case expects the static RAM type, so a type
        // left untouched fails, and a page size of 3 afterwards means kept while 0 means reset.
        m.SetPageSize(PAGE_SIZE_4K);
        m.SetSpecificLocationType(LOCATION_TYPE_STATIC_RAM);
        m.SetAppFile("a.bin");
        m.SetDefault(c.id, c.index);
        EXPECT_EQ(m.GetLocationName(), c.name) << c.id << "/" << c.index;
        EXPECT_EQ(m.GetBaseAddress(), c.base) << c.id << "/" << c.index;
        EXPECT_EQ(m.GetSpecificLocationType(), c.type) << c.id << "/" << c.index;
        EXPECT_EQ(m.GetPageSize(), c.page) << c.id << "/" << c.index;
        EXPECT_EQ(m.GetAppFile(), "") << c.id << "/" << c.index;
    }

    // Outside the table only the type and the file are cleared.
    for (const auto& [id, index] : {std::pair{17, 2}, std::pair{1, 10}}) {
        CMemoryDevice m;
        // A valid default comes first so that the name and base address hold known values, which
        // the second call with a key outside the table must leave alone.
        m.SetDefault(1, MEMORY_DEVICE_EXTBUS_CS0);
        // Path and page size are set between the two defaults, so only the second call can have
        // cleared the path, and the page size shows that it was not touched.
        m.SetAppPath("D:\\img");
        m.SetPageSize(PAGE_SIZE_2K);
        m.SetDefault(id, index);
        EXPECT_EQ(m.GetLocationName(), "ExtBus_CS0");
        EXPECT_EQ(m.GetBaseAddress(), 0x80000000u);
        EXPECT_EQ(m.GetSpecificLocationType(), LOCATION_TYPE_NONE);
        EXPECT_EQ(m.GetPageSize(), PAGE_SIZE_2K);
        EXPECT_EQ(m.GetAppPath(), "");
    }
}
