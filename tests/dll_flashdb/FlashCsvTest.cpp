/*
 * Saves and loads the flash database as CSV through real files in temporary folders, then checks
 * the bytes on disk, the records held, the result codes and the messages shown. The header and the
 * three record lines below are the reference for the format: tests compare them with what SaveCsv
 * writes, or cut and splice them into input for LoadCsv. A load empties the database of records
 * before it reads. A save works through a temporary file beside its target, which is why several
 * tests also check what is left in the folder.
 */
#include "FlashTestRecords.h"
#include "dll_flashdb/source/FlashCsvFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace flashtest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Keeps the messages in order, so a test can demand exactly one message, or none.
struct RecordingSink : IFlashDbMessageSink {
    std::vector<std::string> texts;
    void ShowMessage(const std::string& text) override { texts.push_back(text); }
};

// A database that shows its messages to the test.
struct Db {
    CFlashDatabase db;
    RecordingSink sink;
    // The database is given the address of the member beside it, so a Db has to stay where it was
    // built.
    Db() { db.SetMessageSink(&sink); }
};

// 72 columns: 18 common to all kinds, then 15 for NOR, 9 for NAND and 30 for Pellix. MuxState,
// PageSize and the Ebi names occur in more than one group, so a cell is told by its position, not
// by its name alone.
const std::string kHeader =
    "Mem. Type,Flash Type,Manuf. ID,Manuf. Name,Device ID0,Device ID1,Device ID2,Device ID3,Device ID4,"
    "Flash Name,Data Width,Nb Block,Block Size,Cache Mode,Buffer Size,Erase Block Time,Write Buff Time,"
    "Read Busy Time,CdeProgOffset,MuxState,NbTopParamBlock,NbBottomParamBlock,ParamBlockSize,"
    "EbiReadSetupTime,EbiReadAccessTime,EbiReadHoldTime,EbiReadTurnATime,EbiRead2ReadTurnATime,"
    "EbiWriteSetupTime,EbiWriteAccessTime,EbiWriteHoldTime,EbiWriteTurnATime,EbiWrite2WriteTurnATime,"
    "PageSize,SpareSize,PosBBI1,PosBBI2,Embedded "
    "ECC,DataSetupTime,DataHoldTime,DataWidthTime,TimeToReadyBusy,"
    "MuxState,NumOfBlksIn1stDie,NumOfPlanes,SparePerSct,SctsPerPG,NumOfRsvrInSLC,PgsPerBlkForSLC,NumOfDies,"
    "UserOTPScts,1stBlkOTP,PageSize,SpareSize,BootRamSize,BootSpareSize,DataRam0Size,DataRam1Size,"
    "DataSpare0Size,DataSpare1Size,PosBBI1,PosBBI2,EbiReadSetupTime,EbiReadAccessTime,EbiReadHoldTime,"
    "EbiReadTurnATime,EbiRead2ReadTurnATime,EbiWriteSetupTime,EbiWriteAccessTime,EbiWriteHoldTime,"
    "EbiWriteTurnATime,EbiWrite2WriteTurnATime,";

// A record fills the groups of other kinds with -1. Each cell brings its own comma, so the result
// joins directly to the cells before and after it.
std::string Absent(int cells) {
    std::string s;
    for (int i = 0; i < cells; ++i) {
        s += "-1,";
    }
    return s;
}

// The built-in NOR part AT52SN2564AT as a line of the file.
const std::string kNorLine = "1,1,31,ATMEL,530,65535,65535,65535,65535,AT52SN2564AT,2,255,64,2,32,800,900,1,"
                             "0,0,4,0,16,50,20,0,25,25,10,45,0,25,25," +
                             Absent(9) + Absent(30);
// The built-in NAND part ORV_N08A.
const std::string kNandLine = "2,4,236,ORLAVI,161,128,21,64,65535,ORV_N08A,1,1024,128,2,2112,2,200,1," +
                              Absent(15) + "2048,64,0,255,0,20,10,25,100," + Absent(30);
// The built-in Pellix part, its last cell ending at the line end.
const std::string kPellixLine =
    "3,3,236,ORLAVI,36,65535,65535,65535,65535,ORV_PXL_R01A,2,512,64,0,2048,1,1000,1," + Absent(24) +
    "1,512,1,16,2,0,64,1,1,0,2048,64,1024,32,2048,2048,64,64,0,255,"
    "82,20,0,14,14,0,40,0,20,20";

// Changes the first match only, in a copy. `from` must occur in the line, since replace throws on
// npos. Taking the commas along, as in ",255,64,", keeps a number from matching inside a longer
// one.
std::string Replaced(std::string line, const std::string& from, const std::string& to) {
    line.replace(line.find(from), from.size(), to);
    return line;
}

// The last line gets its line end too. A case without one appends its final line outside this
// call.
std::string Lines(std::initializer_list<std::string> lines, const char* end = "\r\n") {
    std::string s;
    for (const std::string& l : lines) {
        s += l + end;
    }
    return s;
}

// Compares as the concrete type, so the fields of that kind count as well. A record of another
// kind, or a null one, gives a null pointer and stops at the assertion before it is dereferenced.
template <class Record>
void ExpectSameRecord(const CFlash* got, const CFlash& want) {
    const auto* typed = dynamic_cast<const Record*>(got);
    ASSERT_NE(typed, nullptr) << want.GetFlashName();
    EXPECT_TRUE(*typed == dynamic_cast<const Record&>(want)) << want.GetFlashName();
}

void ExpectSameRecords(const CFlashDatabase& got, const CFlashDatabase& want) {
    // Stops before the loop could index past the shorter database. The assertion leaves this
    // helper only; the calling test goes on.
    ASSERT_EQ(got.GetFlashCount(), want.GetFlashCount());
    // Records are paired by index, so their order has to match too.
    for (int i = 0; i < want.GetFlashCount(); ++i) {
        const CFlash& w = *want.GetFlash(i);
        switch (w.Kind()) {
        case MemoryType::Nor:
            ExpectSameRecord<CNorFlash>(got.GetFlash(i), w);
            break;
        case MemoryType::Nand:
            ExpectSameRecord<CNandFlash>(got.GetFlash(i), w);
            break;
        default:
            ExpectSameRecord<CPellixFlash>(got.GetFlash(i), w);
            break;
        }
    }
}

} // namespace

TEST(FlashCsv, WritesTheHeaderAndRecordLinesExactly) {
    TempDir dir;
    const std::string file = (dir / "kvrdb.csv").string();
    Db d;
    d.db.LoadDefaultTable();
    ASSERT_EQ(d.db.SaveCsv(file), FLASHDB_OK);
    const std::string text = ReadFile(file);

    const std::size_t end = text.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(0, end), kHeader);
    // The second line starts two characters after the first CRLF and runs to the next one; taking
    // off end + 2 turns that position into a length.
    const std::string second = text.substr(end + 2, text.find("\r\n", end + 2) - end - 2);
    EXPECT_EQ(second, kNorLine);
    // The CRLF on both sides makes this match a whole line, not part of a longer one.
    EXPECT_NE(text.find("\r\n" + kNandLine + "\r\n"), std::string::npos);
    // The constant lacks the last comma, which the writer puts out, so it is added here.
    EXPECT_NE(text.find("\r\n" + kPellixLine + ",\r\n"), std::string::npos);

    // Fifteen lines, each with its comma before the CRLF, and no bare LF.
    int lines = 0;
    for (std::size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) {
        EXPECT_EQ(text[p - 1], ',');
        ++lines;
    }
    // The header and 14 records.
    EXPECT_EQ(lines, 15);
    // Nothing may follow the last line end.
    EXPECT_EQ(text.size(), text.find_last_of('\n') + 1);
    EXPECT_TRUE(d.sink.texts.empty());
}

TEST(FlashCsv, BuiltInTableRoundTrip) {
    TempDir dir;
    const std::string file = (dir / "kvrdb.csv").string();
    Db saved;
    saved.db.LoadDefaultTable();
    ASSERT_EQ(saved.db.SaveCsv(file), FLASHDB_OK);

    Db loaded;
    ASSERT_EQ(loaded.db.LoadCsv(file), FLASHDB_OK);
    ExpectSameRecords(loaded.db, saved.db);
    // The file lists manufacturers in the order their records come.
    auto byId = [](std::vector<ManufacturerEntry> list) {
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
        return list;
    };
    EXPECT_EQ(byId(loaded.db.GetManufacturers()), byId(saved.db.GetManufacturers()));
    EXPECT_TRUE(loaded.sink.texts.empty());
}

// The values differ as far as the kinds' rules allow, so two cells swapped in the writer or the
// reader show up as a mismatch.
TEST(FlashCsv, OneRecordPerKindWithDistinctValuesRoundTrip) {
    FlashValues nor = NorValues();
    nor.identity = {1, 2, 0x0B1, 0x0B2, 0x0B3, 0x0B4, 0x0B5, 0x0B6, "NORPART", "NORMAKER"};
    // The 125 blocks of 16 belong with the parameter blocks two lines down, 2 at the top and 4 at
    // the bottom, 8 each. Change them together to keep the total of 2048.
    nor.capacity = {2, 125, 16, 4, 33};
    nor.timings = {34, 35, 36};
    nor.nor = {0, 1, 2, 4, 8, Ebi(101)}; // 125 x 16 + 6 x 8 = 2048

    FlashValues nand = NandValues();
    nand.identity = {2, 4, 0x0C1, 0x0C2, 0x0C3, 0x0C4, 0x0C5, 0x0C6, "NANDPART", "NANDMAKER"};
    // The buffer size 4224 is the page size 4096 plus the spare size 128 set below, just as 2112
    // is 2048 plus 64 in kNandLine.
    nand.capacity = {1, 4096, 256, 6, 4224};
    nand.timings = {37, 38, 39};
    nand.nand = {4096, 128, 41, 42, 43, 44, 45, 46, 1};

    FlashValues pellix = PellixValues();
    pellix.identity = {3, 3, 0x0D1, 0x0D2, 0x0D3, 0x0D4, 0x0D5, 0x0D6, "PXLPART", "PXLMAKER"};
    // Block size 32 at data width 2 gives 32 x 1024 x 2 = 65536. Divided by the page size 512,
    // that makes the 128 pages per block expected in the file, for which no field is set here.
    pellix.capacity = {2, 2048, 32, 0, 47};
    pellix.timings = {48, 49, 50};
    PellixParams& p = pellix.pellix;
    p.MuxState = 1;
    p.NumOfBlksIn1stDie = 1001;
    p.NumOfPlanes = 51;
    p.SparePerSct = 52;
    p.SctsPerPG = 53;
    p.NumOfRsvrInSLC = 54;
    p.NumOfDies = 55;
    p.UserOTPScts = 56;
    // 0x80000001 is 2147483649. As a signed 32-bit number it is 2147483649 - 4294967296 =
    // -2147483647, and the reader has to turn that back into the same bits.
    p.FirstBlkOTP = 0x80000001; // the file holds it as a signed number
    p.PageSize = 512;
    p.SpareSize = 16;
    p.PosBBI1 = 7;
    p.PosBBI2 = 9;
    p.BootRamSize = 1111;
    p.BootSpareSize = 1112;
    p.DataRam0Size = 1113;
    p.DataRam1Size = 1114;
    p.DataSpare0Size = 1115;
    p.DataSpare1Size = 1116;
    p.Ebi = Ebi(201);

    TempDir dir;
    const std::string file = (dir / "kvrdb.csv").string();
    Db saved;
    // The order of adding fixes the indexes: the Pellix record is number 2 when it is read back
    // below.
    ASSERT_EQ(saved.db.AddNorFlash(MakeNor(nor)), FLASHDB_OK);
    ASSERT_EQ(saved.db.AddNandFlash(MakeNand(nand)), FLASHDB_OK);
    ASSERT_EQ(saved.db.AddPellixFlash(MakePellix(pellix)), FLASHDB_OK);
    ASSERT_EQ(saved.db.SaveCsv(file), FLASHDB_OK);
    // Pages per block worked out (65536 / 512), the first OTP block as a signed number.
    EXPECT_NE(ReadFile(file).find(",54,128,55,56,-2147483647,512,"), std::string::npos) << ReadFile(file);

    Db loaded;
    ASSERT_EQ(loaded.db.LoadCsv(file), FLASHDB_OK);
    ExpectSameRecords(loaded.db, saved.db);
    const auto& back = dynamic_cast<const CPellixFlash&>(*loaded.db.GetFlash(2)).Pellix();
    // Checked by value as well, so these fields do not depend on what the record's == compares.
    EXPECT_EQ(back.DataRam0Size, 1113);
    EXPECT_EQ(back.DataRam1Size, 1114);
    EXPECT_EQ(back.FirstBlkOTP, 0x80000001u);
}

// Header cells are matched by how they begin: text after a name is accepted, while a missing point
// or a missing column fails the load. The header's last comma may be absent.
TEST(FlashCsv, ReaderCasesAsATable) {
    const std::string hint = " \n                     Default database may be created and set as default";
    // The case of a NOR line with only its own cells cuts the line after "25,25,", which leaves 18
    // + 15 = 33 cells. The reader does not ask for the groups of other kinds.
    struct Case {
        const char* what;
        // In the two long-line cases the filler goes in after the nine characters of "Mem. Type",
        // so the header comes to 9 + (4094 - size) + (size - 9) = 4094 characters. That is the
        // longest line accepted; one character more fails.
        std::string contents;
        // A bad header, an empty cell, a cell that is no number or too few cells fail the load. An
        // unknown memory type, a duplicate key or an invalid record costs just that line, and the
        // result stays FLASHDB_OK without a message.
        int result;
        std::vector<std::string> names; // the records held afterwards
        std::string message;            // "" for none; "%s" stands for the path
    } cases[] = {
        {"built-in lines",
         Lines({kHeader, kNorLine, kNandLine, kPellixLine}),
         FLASHDB_OK,
         {"AT52SN2564AT", "ORV_N08A", "ORV_PXL_R01A"},
         ""},
        {"LF line ends",
         Lines({kHeader, kNorLine, kPellixLine}, "\n"),
         FLASHDB_OK,
         {"AT52SN2564AT", "ORV_PXL_R01A"},
         ""},
        {"no line end at the end", Lines({kHeader}) + kNorLine, FLASHDB_OK, {"AT52SN2564AT"}, ""},
        {"header only", Lines({kHeader}), FLASHDB_OK, {}, ""},
        {"empty lines are skipped",
         Lines({kHeader, "", kNorLine, "", kNandLine}),
         FLASHDB_OK,
         {"AT52SN2564AT", "ORV_N08A"},
         ""},
        {"empty file", "", FLASHDB_CSV_FAILED, {}, "CSV file %s is empty"},
        {"header cell without the point of Manuf. ID",
         Lines({"Mem. Type,Flash Type,Manuf ID" + kHeader.substr(kHeader.find(",Manuf. Name")), kNorLine}),
         FLASHDB_CSV_FAILED,
         {},
         "CSV file: %s is invalid" + hint},
        {"header cells may carry more after the names",
         Lines({"Mem. Type (1 NOR 2 NAND 3 PELLIX)" + kHeader.substr(kHeader.find(",Flash Type")), kNorLine}),
         FLASHDB_OK,
         {"AT52SN2564AT"},
         ""},
        {"header without its last comma",
         Lines({kHeader.substr(0, kHeader.size() - 1), kNorLine}),
         FLASHDB_OK,
         {"AT52SN2564AT"},
         ""},
        {"header short of a column",
         Lines({kHeader.substr(0, kHeader.rfind(",Ebi")) + ",", kNorLine}),
         FLASHDB_CSV_FAILED,
         {},
         "CSV file: %s is invalid" + hint},
        {"empty cell on line 3 keeps line 2",
         Lines({kHeader, kNorLine, "2,4,236,ORLAVI,,128,21,64,65535,ORV_N08A,1,1024,128,2,2112,2,200,1,",
                kNandLine}),
         FLASHDB_CSV_FAILED,
         {"AT52SN2564AT"},
         "CSV file: %s is invalid" + hint},
        {"fewer than 18 cells",
         Lines({kHeader, "1,1,31,ATMEL,530,65535,65535,65535,65535,AT52SN2564AT,2,255,"}),
         FLASHDB_CSV_FAILED,
         {},
         "CSV file: %s is invalid" + hint},
        {"a NOR line needs only its own cells",
         Lines({kHeader, kNorLine.substr(0, kNorLine.find("25,25,-1") + 6)}),
         FLASHDB_OK,
         {"AT52SN2564AT"},
         ""},
        {"a cell that is no number",
         Lines({kHeader, Replaced(kNorLine, ",255,64,", ",two,64,")}),
         FLASHDB_CSV_FAILED,
         {},
         "CSV file: %s is invalid" + hint},
        {"unknown memory types are skipped",
         Lines({kHeader, "0" + kNorLine.substr(1), kNandLine, "5" + kNorLine.substr(1)}),
         FLASHDB_OK,
         {"ORV_N08A"},
         ""},
        {"a duplicate key is dropped",
         Lines({kHeader, kNandLine,
                "2,4,236,ORLAVI,161,128,21,64,7,SECOND" + kNandLine.substr(kNandLine.find(",1,1024"))}),
         FLASHDB_OK,
         {"ORV_N08A"},
         ""},
        {"a name of two words keeps the first",
         Lines({kHeader, "1,1,31,ATMEL,530,65535,65535,65535,65535,AT52 SN2564AT" +
                             kNorLine.substr(kNorLine.find(",2,255"))}),
         FLASHDB_OK,
         {"AT52"},
         ""},
        {"an invalid record is dropped",
         Lines({kHeader,
                "1,1,31,ATMEL,530,65535,65535,65535,65535,PART_NAME_OF_21_CHARS" +
                    kNorLine.substr(kNorLine.find(",2,255")),
                kNandLine}),
         FLASHDB_OK,
         {"ORV_N08A"},
         ""},
        {"a manufacturer name longer than any cell of old",
         Lines({kHeader, "1,1,31," + std::string(64, 'M') + kNorLine.substr(kNorLine.find(",530"))}),
         FLASHDB_OK,
         {"AT52SN2564AT"},
         ""},
        {"a line of 4094 characters",
         Lines({"Mem. Type" + std::string(4094 - kHeader.size(), 'x') + kHeader.substr(9), kNorLine}),
         FLASHDB_OK,
         {"AT52SN2564AT"},
         ""},
        {"a line of 4095 characters",
         Lines({"Mem. Type" + std::string(4095 - kHeader.size(), 'x') + kHeader.substr(9), kNorLine}),
         FLASHDB_CSV_FAILED,
         {},
         "CSV file: %s is invalid" + hint},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string file = (dir / "kvrdb.csv").string();
        WriteFile(file, c.contents);
        Db d;
        d.db.LoadDefaultTable(); // a load starts by dropping what is held
        EXPECT_EQ(d.db.LoadCsv(file), c.result) << c.what;
        std::vector<std::string> names;
        for (int i = 0; i < d.db.GetFlashCount(); ++i) {
            names.push_back(d.db.GetFlash(i)->GetFlashName());
        }
        // The built-in records loaded above must be gone, even when the file is empty or its
        // header fails.
        EXPECT_EQ(names, c.names) << c.what;
        std::string message = c.message;
        // The path is known only once the case has its folder, so it is filled in here.
        if (const std::size_t at = message.find("%s"); at != std::string::npos) {
            message.replace(at, 2, file);
        }
        // Compares the whole list, so a second message, or one after a successful load, also fails
        // the case.
        EXPECT_EQ(d.sink.texts,
                  message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message})
            << c.what;
    }
}

TEST(FlashCsv, ReaderOpenFailures) {
    TempDir dir;
    const std::string hint = " \n                     Default database may be created and set as default";
    struct Case {
        std::string path;
        // System errors bring the system's own text; the file type and the size limit have wording
        // of the reader's.
        std::string reason;
    } cases[] = {
        {(dir / "missing.csv").string(), "No such file or directory"},
        {dir.path().string(), "Is a directory"},
        {"/" + std::string(260, 'p'), "File name too long"},
        {(dir / "fifo.csv").string(), "not a regular file"}, // never waits for a writer
        {"/dev/zero", "not a regular file"},
        {(dir / "huge.csv").string(), "larger than 16 MiB"},
    };
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    // A valid header followed by empty lines would load, so size is the one ground for refusal.
    // The header and its CRLF take the file past kMaxCsvFile.
    WriteFile(dir / "huge.csv", kHeader + "\r\n" + std::string(flashcsv::kMaxCsvFile, '\n'));
    for (const Case& c : cases) {
        Db d;
        d.db.LoadDefaultTable();
        EXPECT_EQ(d.db.LoadCsv(c.path), FLASHDB_CSV_FAILED) << c.path;
        // The failed open still drops the built-in records, while six manufacturers remain listed.
        EXPECT_EQ(d.db.GetFlashCount(), 0);
        EXPECT_EQ(d.db.GetManufacturerCount(), 6);
        EXPECT_EQ(d.sink.texts,
                  std::vector<std::string>{"Cannot open CSV file " + c.path + ": " + c.reason + hint});
    }
}

TEST(FlashCsv, ASaveNeverReplacesWhatIsNoRegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    // The link leads to the fifo, so the save has to judge what a link points at, not just the
    // name it was given.
    std::filesystem::create_symlink(dir / "fifo.csv", dir / "link.csv");
    for (const char* name : {"fifo.csv", "link.csv"}) {
        Db d;
        d.db.LoadDefaultTable();
        const std::string path = (dir / name).string();
        EXPECT_EQ(d.db.SaveCsv(path), FLASHDB_CSV_FAILED) << name;
        // Unlike a failed load, a failed save does not suggest creating a default database.
        EXPECT_EQ(d.sink.texts,
                  std::vector<std::string>{"Cannot open CSV file " + path + ": not a regular file"});
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.csv"));
    // is_symlink looks at the link itself, so this shows that no regular file was renamed over it.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.csv"));
}

TEST(FlashCsv, EmptyDatabaseIsNotSaved) {
    TempDir dir;
    const auto file = dir / "kvrdb.csv";
    WriteFile(file, "old contents");
    Db d;
    // The refusal comes before the target is touched, so the old contents survive.
    EXPECT_EQ(d.db.SaveCsv(file.string()), FLASHDB_CSV_FAILED);
    EXPECT_EQ(d.sink.texts, std::vector<std::string>{" Flash Database is empty "});
    EXPECT_EQ(ReadFile(file), "old contents");
}

TEST(FlashCsv, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    const auto file = dir / "kvrdb.csv";
    WriteFile(file, Lines({kHeader, kNorLine}));
    const std::string old = ReadFile(file);
    Db d;
    d.db.LoadDefaultTable();

    int result = FLASHDB_OK;
    // The built-in table is longer than 1024 bytes, so the write fails partway, after the file was
    // opened. Only the save runs under the limit; its result leaves through the capture and is
    // checked afterwards.
    testsupport::WithFileSizeLimit(1024, [&] { result = d.db.SaveCsv(file.string()); });

    EXPECT_EQ(result, FLASHDB_CSV_FAILED);
    EXPECT_EQ(d.sink.texts,
              std::vector<std::string>{"Cannot write to CSV file " + file.string() + ": File too large"});
    EXPECT_EQ(ReadFile(file), old);
    // One entry means the target alone; a temporary left behind would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";

    // The same database is used again, and the first message would otherwise stay in the list.
    d.sink.texts.clear();
    // A name of 250 characters fits the usual limit of 255, but the temporary adds a leading dot
    // and ".kvrtmp-" with six characters: 250 + 1 + 14 = 265. The open fails there, yet the
    // message names the target.
    const std::string tooLong = (dir / std::string(250, 'n')).string();
    EXPECT_EQ(d.db.SaveCsv(tooLong), FLASHDB_CSV_FAILED);
    EXPECT_EQ(d.sink.texts,
              std::vector<std::string>{"Cannot open CSV file " + tooLong + ": File name too long"});
}

// Root writes into any folder: the save runs as a user the folder's modes hold back.
TEST(FlashCsv, SaveOntoAReadOnlyFolderKeepsTheOldFile) {
    TempDir dir;
    // The other user must be able to pass through the outer folder, or access would be denied
    // before "ro" is reached.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const auto folder = dir / "ro";
    std::filesystem::create_directory(folder);
    const auto file = folder / "kvrdb.csv";
    // Written while the folder still allows it; the next step takes the write permission away from
    // everyone.
    WriteFile(file, "old contents");
    using std::filesystem::perms;
    std::filesystem::permissions(folder, perms::owner_read | perms::owner_exec | perms::group_read |
                                             perms::group_exec | perms::others_read | perms::others_exec);
    // The result code and the messages come back as one text, the code first and each message on a
    // new line, so a single comparison covers both.
    const testsupport::AnotherUserRun run = testsupport::AsAnotherUser(
        [&] {
            Db d;
            d.db.LoadDefaultTable();
            std::string seen = std::to_string(d.db.SaveCsv(file.string()));
            for (const std::string& text : d.sink.texts) {
                seen += "\n" + text;
            }
            return seen;
        },
        {folder});
    // Has to come before run.text is dereferenced, as there is no text if the other user's run did
    // not take place.
    KORVANE_SKIP_UNLESS_RAN(run);
    EXPECT_EQ(*run.text, std::to_string(FLASHDB_CSV_FAILED) + "\nCannot open CSV file " + file.string() +
                             ": Permission denied");
    EXPECT_EQ(ReadFile(file), "old contents");
}

TEST(FlashCsv, SaveRemovesTheTemporariesOfKilledSaves) {
    TempDir dir;
    const auto file = dir / "kvrdb.csv";
    WriteFile(file, "old contents");
    // The full pattern: a dot, the target's name, ".kvrtmp-" and six characters. Of the three
    // unlocked files here, this alone may be removed.
    WriteFile(dir / ".kvrdb.csv.kvrtmp-a1B2c3", "left by a killed save");
    // Five characters after the dash instead of six, so the name does not match.
    WriteFile(dir / ".kvrdb.csv.kvrtmp-a1B2c", "not one of ours");
    WriteFile(dir / ".other.csv.kvrtmp-a1B2c3", "another file's");
    // A save that still runs holds a lock on its temporary: that one stays.
    const auto running = dir / ".kvrdb.csv.kvrtmp-Zz9Zz9";
    WriteFile(running, "being written");
    const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock locks belong to the open file, not to the process, so a second open of the same file
    // meets this lock even within one process. It must be held before the save starts and until
    // the save is over.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    Db d;
    d.db.LoadDefaultTable();
    ASSERT_EQ(d.db.SaveCsv(file.string()), FLASHDB_OK);
    ::close(held);
    // A directory is listed in no fixed order; the set makes the comparison independent of it.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.insert(e.path().filename().string());
    }
    // The save's own temporary must be gone too, having become kvrdb.csv.
    EXPECT_EQ(names, (std::set<std::string>{"kvrdb.csv", ".kvrdb.csv.kvrtmp-a1B2c",
                                            ".other.csv.kvrtmp-a1B2c3", ".kvrdb.csv.kvrtmp-Zz9Zz9"}));
}

TEST(FlashCsv, SaveReplacesTheFileAndKeepsItsMode) {
    TempDir dir;
    const auto file = dir / "kvrdb.csv";
    WriteFile(file, "old contents");
    // An explicit mode, so the expectation below does not hang on the umask in force when the file
    // was made.
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Db d;
    d.db.LoadDefaultTable();
    ASSERT_EQ(d.db.SaveCsv(file.string()), FLASHDB_OK);
    // The start is enough to show that the new contents are in place; the exact lines are checked
    // in the first test.
    EXPECT_EQ(ReadFile(file).substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
