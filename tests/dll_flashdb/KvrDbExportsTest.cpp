/*
 * Loads libkvrdb.so at run time and tests the flash database through function pointers looked up
 * by name. The fixture binds the pointers before each test, and a failed binding ends the test
 * there. The tests then pass around the address of a database pointer, the cell: CreateDatabase
 * fills it, the other calls reach the database through it, and DeleteDatabase sets it back to
 * null. Look-ups need a table first, either the built-in one or one read from a CSV file. Output
 * buffers and records are filled with a pattern beforehand, so that a call which writes nothing is
 * noticed.
 */
#include "dll_flashdb/source/KvrDb.h"
#include "platform/library/Library.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using testsupport::TempDir;

namespace {

// The fifteen exports, bound by name from libkvrdb.so as the main program binds them.
struct KvrDb {
    // The pointers below lead into this library, so it has to stay loaded for as long as they are
    // called.
    platform::Library lib;
    KVRDB_CreateDatabase_t CreateDatabase = nullptr;
    KVRDB_DeleteDatabase_t DeleteDatabase = nullptr;
    KVRDB_InitDefaultDatabase_t InitDefaultDatabase = nullptr;
    KVRDB_InitDatabaseFromCsv_t InitDatabaseFromCsv = nullptr;
    KVRDB_SaveDatabaseToCsv_t SaveDatabaseToCsv = nullptr;
    KVRDB_GetDefaultFlDbPath_t GetDefaultFlDbPath = nullptr;
    KVRDB_SetDefaultFlDbPath_t SetDefaultFlDbPath = nullptr;
    KVRDB_GetCurrentFlDbPath_t GetCurrentFlDbPath = nullptr;
    KVRDB_GetFlashType_t GetFlashType = nullptr;
    KVRDB_GetFlashName_t GetFlashName = nullptr;
    KVRDB_SetEmbeddedFlashParameter_t SetEmbeddedFlashParameter = nullptr;
    KVRDB_CreateViewer_t CreateViewer = nullptr;
    KVRDB_IsOpened_t IsOpened = nullptr;
    KVRDB_RegisterSetDbClosedCallback_t RegisterSetDbClosedCallback = nullptr;
    KVRDB_GetDllVersion_t GetDllVersion = nullptr;

    // An empty list means success. A failed load returns the loader's message as the single entry,
    // so the comparison in SetUp prints the reason.
    std::vector<std::string> Bind() {
        if (!lib.Load("libkvrdb.so")) {
            return {lib.Error()};
        }
        // Gives the address of a typed pointer as void**, so that one table can hold pointers of
        // different types. The cast hides a mismatch from the compiler: each name must stand
        // beside the pointer declared for it.
        auto slot = [](auto& f) { return reinterpret_cast<void**>(&f); };
        return lib.BindAll({
            {"KVRDB_CreateDatabase", slot(CreateDatabase)},
            {"KVRDB_DeleteDatabase", slot(DeleteDatabase)},
            {"KVRDB_InitDefaultDatabase", slot(InitDefaultDatabase)},
            {"KVRDB_InitDatabaseFromCsv", slot(InitDatabaseFromCsv)},
            {"KVRDB_SaveDatabaseToCsv", slot(SaveDatabaseToCsv)},
            {"KVRDB_GetDefaultFlDbPath", slot(GetDefaultFlDbPath)},
            {"KVRDB_SetDefaultFlDbPath", slot(SetDefaultFlDbPath)},
            {"KVRDB_GetCurrentFlDbPath", slot(GetCurrentFlDbPath)},
            {"KVRDB_GetFlashType", slot(GetFlashType)},
            {"KVRDB_GetFlashName", slot(GetFlashName)},
            {"KVRDB_SetEmbeddedFlashParameter", slot(SetEmbeddedFlashParameter)},
            {"KVRDB_CreateViewer", slot(CreateViewer)},
            {"KVRDB_IsOpened", slot(IsOpened)},
            {"KVRDB_RegisterSetDbClosedCallback", slot(RegisterSetDbClosedCallback)},
            {"KVRDB_GetDllVersion", slot(GetDllVersion)},
        });
    }
};

class KvrDbExports : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test calls a pointer that is
    // still null.
    void SetUp() override { ASSERT_EQ(k.Bind(), std::vector<std::string>{}); }
    KvrDb k;
};

// The identification the loader reports for a built-in part.
FlashDeviceId Key(uint8_t memType, uint16_t manuf, uint16_t id0, uint16_t id1 = 0xFFFF, uint16_t id2 = 0xFFFF,
                  uint16_t id3 = 0xFFFF) {
    // Ids left out stay 0xFFFF: Key(3, 0xEC, 0x0024) gives {3, 0, 0xEC, 0x0024, 0xFFFF, 0xFFFF,
    // 0xFFFF}.
    return FlashDeviceId{memType, 0, manuf, id0, id1, id2, id3};
}

// The four records a parameter look-up fills. They start as 0xAA bytes, so a zero found later was
// written by the call.
struct Params {
    FlashCommonParams common;
    NorFlashParams nor;
    NandFlashParams nand;
    PellixFlashParams pellix;
    Params() {
        std::memset(&common, 0xAA, sizeof common);
        std::memset(&nor, 0xAA, sizeof nor);
        std::memset(&nand, 0xAA, sizeof nand);
        std::memset(&pellix, 0xAA, sizeof pellix);
    }
    // Looks at the raw bytes, padding included, so a record passes when its whole memory is
    // cleared and not just its named fields.
    template <class T>
    static bool Zero(const T& record) {
        const auto* b = reinterpret_cast<const unsigned char*>(&record);
        return std::all_of(b, b + sizeof record, [](unsigned char c) { return c == 0; });
    }
    bool AllZero() const { return Zero(common) && Zero(nor) && Zero(nand) && Zero(pellix); }
};

} // namespace

TEST_F(KvrDbExports, OnlyTheExportsAreVisible) {
    EXPECT_STREQ(k.GetDllVersion(), "1.0.2");
    EXPECT_STREQ(k.GetDllVersion(), kKvrDbVersion);
    // Internal C++ functions must not resolve. The mangled names include the parameter types and
    // have to follow a change of signature, because an outdated name gives null as well.
    EXPECT_EQ(k.lib.Symbol("_ZN14CFlashDatabase16LoadDefaultTableEv"), nullptr);
    EXPECT_EQ(k.lib.Symbol("_Z22FillEmbeddedParametersRK6CFlashR17FlashCommonParamsR14NorFlashParamsR15NandFl"
                           "ashParamsR17PellixFlashParams"),
              nullptr);
}

TEST_F(KvrDbExports, DatabaseLifeAndLookUps) {
    CFlashDatabase* cell = nullptr;
    ASSERT_EQ(k.CreateDatabase(&cell), 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(k.InitDefaultDatabase(&cell), 1);

    // Type 2 with three ids given; the fourth stays 0xFFFF.
    const FlashDeviceId nand = Key(2, 0xEC, 0x00A1, 0x0080, 0x0015, 0x0040);
    EXPECT_EQ(k.GetFlashType(&nand, &cell), 2);
    FlashDeviceId asNor = nand;
    asNor.MemType = 1; // the record's type counts, not the key's
    EXPECT_EQ(k.GetFlashType(&asNor, &cell), 2);

    char name[255];
    // The fill leaves no terminator in the buffer, so the one STREQ relies on must come from the
    // call.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(k.GetFlashName(&nand, name, &cell), 1);
    EXPECT_STREQ(name, "ORV_N08A");

    Params p;
    EXPECT_EQ(k.SetEmbeddedFlashParameter(&nand, &p.common, &p.nor, &p.nand, &p.pellix, &cell), 1);
    EXPECT_EQ(p.common.DataWidth, 1);
    EXPECT_EQ(p.common.NbBlock, 1024);
    EXPECT_EQ(p.common.BlockSize, 128);
    // BlockSize counts KiB and this field counts bytes: 128 * 1024 = 131072.
    EXPECT_EQ(p.common.BlockSizeBytes, 131072u);
    EXPECT_EQ(p.nand.PageSize, 2048);

    const FlashDeviceId pellix = Key(3, 0xEC, 0x0024);
    EXPECT_EQ(k.GetFlashType(&pellix, &cell), 3);
    EXPECT_EQ(k.SetEmbeddedFlashParameter(&pellix, &p.common, &p.nor, &p.nand, &p.pellix, &cell), 1);
    EXPECT_EQ(p.pellix.SparePerSct, 16);
    EXPECT_EQ(p.pellix.PgsPerBlkForSLC, 64u);
    // The Reserved fields hold values of the part too, so they have to be handed over like the
    // named ones.
    EXPECT_EQ(p.pellix.Reserved29, 2);
    EXPECT_EQ(p.pellix.Reserved34, 8);

    // An unknown key: 255, an empty name and zeroed records, result 0.
    FlashDeviceId unknown = nand;
    // Just the manufacturer differs from the known part, which shows that equal ids are not enough
    // for a match.
    unknown.ManufId = 0x20;
    EXPECT_EQ(k.GetFlashType(&unknown, &cell), 255);
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(k.GetFlashName(&unknown, name, &cell), 0);
    EXPECT_STREQ(name, "");
    Params q;
    EXPECT_EQ(k.SetEmbeddedFlashParameter(&unknown, &q.common, &q.nor, &q.nand, &q.pellix, &cell), 0);
    EXPECT_TRUE(q.AllZero());

    // Without a QApplication in the process the editor cannot open; the callback is kept for it.
    EXPECT_EQ(k.IsOpened(&cell), 0);
    EXPECT_EQ(k.CreateViewer(nullptr, &cell), 0);
    // Registering succeeds although no editor is open.
    EXPECT_EQ(k.RegisterSetDbClosedCallback(this, &cell, [](void*, int) {}), 1);

    EXPECT_EQ(k.DeleteDatabase(&cell), 1);
    // The call takes the address of the pointer so that it can clear it; the second delete
    // therefore meets a null cell, not a dangling one.
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(k.DeleteDatabase(&cell), 1); // an empty cell is accepted
    // A null address is refused, unlike a null pointer stored at a valid address.
    EXPECT_EQ(k.DeleteDatabase(nullptr), 0);
}

TEST_F(KvrDbExports, FilesAndPaths) {
    TempDir dir;
    const std::string file = (dir / "kvrdb.csv").string();
    CFlashDatabase* cell = nullptr;
    ASSERT_EQ(k.CreateDatabase(&cell), 1);
    char path[255];

    // Nothing to save yet, nothing to load: both fail and the paths stay empty.
    EXPECT_EQ(k.SaveDatabaseToCsv(file.c_str(), &cell), 0);
    EXPECT_EQ(k.InitDatabaseFromCsv(file.c_str(), &cell), 0);
    // An empty path is a valid answer: the call returns 1 and writes an empty string.
    EXPECT_EQ(k.GetCurrentFlDbPath(path, &cell), 1);
    EXPECT_STREQ(path, "");

    ASSERT_EQ(k.InitDefaultDatabase(&cell), 1);
    // A successful save makes the file the current path. The default path stays empty until
    // SetDefaultFlDbPath takes the current one over.
    ASSERT_EQ(k.SaveDatabaseToCsv(file.c_str(), &cell), 1);
    EXPECT_EQ(k.GetCurrentFlDbPath(path, &cell), 1);
    EXPECT_EQ(std::string(path), file);
    EXPECT_EQ(k.GetDefaultFlDbPath(path, &cell), 1);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(k.SetDefaultFlDbPath(&cell), 1);
    EXPECT_EQ(k.GetDefaultFlDbPath(path, &cell), 1);
    EXPECT_EQ(std::string(path), file);

    // A path the caller's buffer could not hold is refused and changes nothing.
    const std::string deep = (dir / std::string(260, 'd')).string();
    // The last path component alone has 260 characters, more than the 255 bytes that callers
    // provide.
    EXPECT_EQ(k.SaveDatabaseToCsv(deep.c_str(), &cell), 0);
    // A failed load must not replace the current path either.
    EXPECT_EQ(k.InitDatabaseFromCsv((dir / "missing.csv").string().c_str(), &cell), 0);
    EXPECT_EQ(k.GetCurrentFlDbPath(path, &cell), 1);
    EXPECT_EQ(std::string(path), file);

    // A second database reads the file back.
    CFlashDatabase* other = nullptr;
    ASSERT_EQ(k.CreateDatabase(&other), 1);
    ASSERT_EQ(k.InitDatabaseFromCsv(file.c_str(), &other), 1);
    EXPECT_EQ(k.GetCurrentFlDbPath(path, &other), 1);
    EXPECT_EQ(std::string(path), file);
    // This database was never given the built-in table, so the name found below can only come from
    // the file.
    const FlashDeviceId nor = Key(1, 0x1F, 0x0212);
    char name[255];
    EXPECT_EQ(k.GetFlashName(&nor, name, &other), 1);
    EXPECT_STREQ(name, "AT52SN2564AT");

    EXPECT_EQ(k.DeleteDatabase(&other), 1);
    EXPECT_EQ(k.DeleteDatabase(&cell), 1);
}

TEST_F(KvrDbExports, AnEmptyCellGivesNothing) {
    CFlashDatabase* empty = nullptr;
    const FlashDeviceId key = Key(1, 0x1F, 0x0212);
    char text[255];
    std::memset(text, 'x', sizeof text);
    Params p;
    // Runs the same checks twice: first with a valid address that holds null, then with a null
    // address.
    for (CFlashDatabase** cell : {&empty, static_cast<CFlashDatabase**>(nullptr)}) {
        EXPECT_EQ(k.InitDefaultDatabase(cell), 0);
        EXPECT_EQ(k.InitDatabaseFromCsv("kvrdb.csv", cell), 0);
        EXPECT_EQ(k.SaveDatabaseToCsv("kvrdb.csv", cell), 0);
        EXPECT_EQ(k.GetDefaultFlDbPath(text, cell), 0);
        EXPECT_STREQ(text, "");
        // The call before blanked the text, so it is filled again to show that the next call
        // blanks it too.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(k.GetCurrentFlDbPath(text, cell), 0);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(k.SetDefaultFlDbPath(cell), 0);
        // For the type, 255 stands for not found; the other calls report failure with 0.
        EXPECT_EQ(k.GetFlashType(&key, cell), 255);
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(k.GetFlashName(&key, text, cell), 0);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(k.SetEmbeddedFlashParameter(&key, &p.common, &p.nor, &p.nand, &p.pellix, cell), 0);
        // The first pass starts from the 0xAA fill, so the call must clear the records even though
        // it returns 0.
        EXPECT_TRUE(p.AllZero());
        EXPECT_EQ(k.CreateViewer(nullptr, cell), 0);
        EXPECT_EQ(k.IsOpened(cell), 0);
        EXPECT_EQ(k.RegisterSetDbClosedCallback(nullptr, cell, nullptr), 0);
    }
    EXPECT_EQ(k.CreateDatabase(nullptr), 0);

    // Missing arguments with a database present.
    CFlashDatabase* cell = nullptr;
    ASSERT_EQ(k.CreateDatabase(&cell), 1);
    // With the table loaded, the key names a known part, so the refusals below come from the
    // missing argument and not from a failed look-up.
    k.InitDefaultDatabase(&cell);
    EXPECT_EQ(k.GetFlashType(nullptr, &cell), 255);
    EXPECT_EQ(k.GetFlashName(&key, nullptr, &cell), 0);
    // One missing record is enough to refuse the whole call.
    EXPECT_EQ(k.SetEmbeddedFlashParameter(&key, nullptr, &p.nor, &p.nand, &p.pellix, &cell), 0);
    EXPECT_EQ(k.InitDatabaseFromCsv(nullptr, &cell), 0);
    EXPECT_EQ(k.DeleteDatabase(&cell), 1);
}
