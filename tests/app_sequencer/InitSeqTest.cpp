// The run's images: which loader images a target reads, which one the boot ROM receives first and
// which one gets the link tag, and the files that cannot be used.

#include "BadFiles.h"
#include "SequencerFixture.h"

#include "phonesim/loaders/LoaderResources.h"

#include <gmock/gmock.h>

using testing::HasSubstr;
using testing::Not;

namespace seqtest {
namespace {

// A span has no comparison of its own and shows later writes to the image. The copy can be
// compared, and it keeps the bytes as they were before the link tag was written.
std::vector<uint8_t> Bytes(std::span<const uint8_t> image) {
    return {image.begin(), image.end()};
}

// An unknown id gives an empty vector, the same as an image that was not read, so a row of the
// table must use ids that exist.
std::vector<uint8_t> Resource(int id) {
    const phonesim::LoaderResource* r = phonesim::FindLoaderResource(id);
    return r != nullptr ? std::vector<uint8_t>(r->data, r->data + r->size) : std::vector<uint8_t>{};
}

// A loader file of our own: recognisable bytes, long enough for the tag.
std::vector<uint8_t> FileLoader(std::size_t n = 200) {
    // The bytes climb by 3 and wrap at 256 (0xA0, 0xA3, and 0x00 at index 32), so neighbours
    // differ and shifted content shows. The tag ends at byte 68, well within the default 200.
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i * 3);
    }
    return bytes;
}

// Names an image by its role, so that the table of cases can be constant data; Of() turns the role
// into the sequencer's own image.
enum class Image { None, Main, LoaderOfMain, Fb, UartLoaderOfMain };

// One row: the target and the link, where the main loader comes from, the resources that must be
// read, and the images that are started and tagged. An id of 0 means that the image has to stay
// empty.
struct ImageCase {
    int target;
    bool usb;
    bool external;
    int loaderMemory; // of the external loader
    int main;         // resource id read as the main loader, -1: the external file
    int loaderOfMain; // resource ids read, 0 none
    int fb;
    int uartLoaderOfMain;
    // The image the boot ROM gets first, compared with BootImage().
    Image boot;
    // The image whose bytes change when the link opens. It is mostly the boot image, but target 11
    // on a serial line with built-in loaders starts Fb and tags Main.
    Image tagged;
};

// An external file replaces only the main loader: target 8 still reads 224 from the resources and
// starts with it. On target 11 the link and the loader's memory decide which further image is
// read: 233 for a serial line with built-in loaders, 286 for a serial line with a file, 261 for
// USB with a file to location 2.
const ImageCase kImageCases[] = {
    {1, true, false, 0, 161, 0, 0, 0, Image::Main, Image::Main},
    {1, false, false, 0, 161, 0, 0, 0, Image::Main, Image::Main},
    {1, true, true, 0, -1, 0, 0, 0, Image::Main, Image::Main},
    {1, false, true, 0, -1, 0, 0, 0, Image::Main, Image::Main},
    {8, true, false, 0, 247, 224, 0, 0, Image::LoaderOfMain, Image::LoaderOfMain},
    {8, false, false, 0, 247, 224, 0, 0, Image::LoaderOfMain, Image::LoaderOfMain},
    {8, true, true, 0, -1, 224, 0, 0, Image::LoaderOfMain, Image::LoaderOfMain},
    {8, false, true, 0, -1, 224, 0, 0, Image::LoaderOfMain, Image::LoaderOfMain},
    // Dunaro: on USB one stage unless an external loader goes to a location other than 0.
    {11, true, false, 0, 232, 0, 0, 0, Image::Main, Image::Main},
    {11, false, false, 0, 232, 0, 233, 0, Image::Fb, Image::Main},
    {11, true, true, 0, -1, 0, 0, 0, Image::Main, Image::Main},
    {11, true, true, 2, -1, 261, 0, 0, Image::LoaderOfMain, Image::LoaderOfMain},
    {11, false, true, 0, -1, 0, 0, 286, Image::Main, Image::Main},
};

class Images : public SequencerFixture, public testing::WithParamInterface<ImageCase> {
protected:
    // Gives the address of the sequencer's own span. Comparing it with BootImage() tells which
    // image was chosen, even if two images held the same bytes.
    const std::span<const uint8_t>* Of(Image image) {
        switch (image) {
        case Image::Main:
            return &seq->MainLoader();
        case Image::LoaderOfMain:
            return &seq->LoaderOfMainLoader();
        case Image::Fb:
            return &seq->FbLoader();
        case Image::UartLoaderOfMain:
            return &seq->UartLoaderOfMainLoader();
        case Image::None:
            break;
        }
        return nullptr;
    }
};

// The settings of the target must be complete before InitSeq reads the images, and the images must
// be read before the link opens, because the open writes the tag into one of them.
TEST_P(Images, ReadsTheLoadersOfTheTargetAndTagsTheFirstOneStarted) {
    const ImageCase& c = GetParam();
    UseTarget(c.target);
    UseFakeLink(c.usb);
    const std::vector<uint8_t> file = FileLoader();
    // Written for the built-in cases too; they must then read the resource although a loader file
    // lies in the folder.
    testsupport::WriteFile(dir / "loader.bin", std::string(file.begin(), file.end()));
    if (c.external) {
        target->SetExtLoader(true);
        target->SetLoaderFile("LOADER.BIN"); // found whatever the letter case
        target->SetLoaderMemory(c.loaderMemory);
    }
    Start(); // the thread is re-armed before the images are read
    ASSERT_TRUE(seq->InitSeq());
    EXPECT_EQ(Bytes(seq->MainLoader()), c.main < 0 ? FileLoader() : Resource(c.main));
    EXPECT_EQ(Bytes(seq->LoaderOfMainLoader()),
              c.loaderOfMain != 0 ? Resource(c.loaderOfMain) : std::vector<uint8_t>{});
    EXPECT_EQ(Bytes(seq->FbLoader()), c.fb != 0 ? Resource(c.fb) : std::vector<uint8_t>{});
    EXPECT_EQ(Bytes(seq->UartLoaderOfMainLoader()),
              c.uartLoaderOfMain != 0 ? Resource(c.uartLoaderOfMain) : std::vector<uint8_t>{});
    // Compares addresses and not content.
    EXPECT_EQ(seq->BootImage(), Of(c.boot));
    EXPECT_EQ(seq->LoaderFileRead(), c.external ? 1 : 0);
    EXPECT_TRUE(seq->AppFile().empty()) << "the built-in locations name no application file";

    // The open writes the link's tag at offset 64 of the image started first, and nowhere else.
    const std::vector<uint8_t> before = Bytes(*Of(c.tagged));
    // Copies of the other images, taken before the open, to show that the tag reaches none of
    // them.
    std::vector<std::vector<uint8_t>> others;
    for (Image i : {Image::Main, Image::LoaderOfMain, Image::Fb, Image::UartLoaderOfMain}) {
        if (i != c.tagged) {
            others.push_back(Bytes(*Of(i)));
        }
    }
    // Opening the link is what writes the tag, so the copies above have to be taken by now.
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    const std::vector<uint8_t> tagged = Bytes(*Of(c.tagged));
    EXPECT_EQ(std::string(tagged.begin() + 64, tagged.begin() + 68), c.usb ? "USBH" : "UART");
    // Puts the four old bytes back at 64 to 67 of a copy. If that equals the image from before the
    // open, no other byte was changed.
    std::vector<uint8_t> untagged = tagged;
    std::copy(before.begin() + 64, before.begin() + 68, untagged.begin() + 64);
    EXPECT_EQ(untagged, before);
    // Walks the same list and skips the same image as the loop that filled `others`, so k stays in
    // step with it.
    std::size_t k = 0;
    for (Image i : {Image::Main, Image::LoaderOfMain, Image::Fb, Image::UartLoaderOfMain}) {
        if (i != c.tagged) {
            EXPECT_EQ(Bytes(*Of(i)), others[k++]);
        }
    }
}

// Test names must be unique and made of plain characters. The loader's memory is part of the name
// because two rows of target 11 differ in nothing else: target11_usb_external0 and
// target11_usb_external2.
INSTANTIATE_TEST_SUITE_P(Targets, Images, testing::ValuesIn(kImageCases),
                         [](const testing::TestParamInfo<ImageCase>& param) {
                             const ImageCase& c = param.param;
                             return "target" + std::to_string(c.target) + (c.usb ? "_usb" : "_serial") +
                                    (c.external ? "_external" + std::to_string(c.loaderMemory) : "_builtin");
                         });

// Tests of the files behind the images. Unless a test changes it, the target is 1 on USB, which
// needs a single image, the main loader with id 161.
class ImageFiles : public SequencerFixture {
protected:
    void SetUp() override {
        UseTarget(1);
        UseFakeLink(true);
    }
    // Stays set on the target until changed, and is looked at by the next InitSeq.
    void External(const std::string& name) {
        target->SetExtLoader(true);
        target->SetLoaderFile(name);
    }
    // Joins the texts of the error lines in the log, each ended by a semicolon, so a test can
    // compare number, order and wording at once. The log grows from run to run: a test that wants
    // the errors of one run alone removes the file first.
    std::string Errors() const {
        std::string out;
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(",APPLI,ERROR,2,") != std::string::npos) {
                // 15 is the length of the marker searched for, so only the message after it is
                // kept.
                out += line.substr(line.find(",APPLI,ERROR,2,") + 15) + ";";
            }
        }
        return out;
    }
};

TEST_F(ImageFiles, RefusesLoaderFilesThatAreMissingOrTooShortForTheTag) {
    struct Case {
        const char* what;
        std::size_t size; // 0 with `create` false: no file
        bool create;
        bool ok;
    };
    // The tag takes bytes 64 to 67, so 68 bytes is the shortest loader that can hold it and 67 is
    // one too few.
    const Case cases[] = {
        {"missing", 0, false, false}, {"empty", 0, true, false},    {"67 bytes", 67, true, false},
        {"68 bytes", 68, true, true}, {"73 bytes", 73, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(log);
        // The suffix keeps the missing file apart from the empty one, as both have size 0:
        // loader_0_none is never created.
        const std::string name = std::string("loader_") + std::to_string(c.size) + (c.create ? "" : "_none");
        if (c.create) {
            const std::vector<uint8_t> bytes = FileLoader(c.size);
            testsupport::WriteFile(dir / name, std::string(bytes.begin(), bytes.end()));
        }
        External(name);
        EXPECT_EQ(seq->InitSeq(), c.ok);
        EXPECT_EQ(Errors(), c.ok ? "" : "Error in Read Loader file;");
        // A refused loader leaves no boot image, so a caller cannot start a part-read one.
        EXPECT_EQ(seq->BootImage() != nullptr, c.ok);
    }
    // The loader of 73 bytes read well just before; with the name cleared, the run must fail and
    // not go on with that file.
    External("");
    EXPECT_FALSE(seq->InitSeq()) << "an external loader without a name";
}

TEST_F(ImageFiles, RefusesResourcesThatAreMissingOrTooShortForTheTag) {
    // The same limit as for files: 67 bytes end one short of the tag's last byte, 68 just hold it.
    const std::vector<uint8_t> shortImage(67, 0x11);
    const std::vector<uint8_t> longEnough(68, 0x22);
    seq->SetLoaderResources({{161, shortImage}});
    EXPECT_FALSE(seq->InitSeq());
    seq->SetLoaderResources({{160, longEnough}});
    EXPECT_FALSE(seq->InitSeq());
    // The log was not removed between the two runs, so both show here, each with the general error
    // followed by the line that gives the cause.
    EXPECT_EQ(Errors(),
              "Error in Read Loader ressource;"
              "  Loader 161 (mainloader_id=161) holds 67 bytes, too few for the link tag at offset 64;"
              "Error in Read Loader ressource;"
              "  Loader 161 (mainloader_id=161) is not in this build's LOADER table;");
    seq->SetLoaderResources({{161, longEnough}});
    EXPECT_TRUE(seq->InitSeq());
    EXPECT_EQ(Bytes(seq->MainLoader()), longEnough);

    // Two stages: the loader of the main loader is the one tagged, the main loader may be any size.
    UseTarget(8);
    // A main loader of one byte is no reason to refuse the run; the 67 bytes of 224, the image to
    // be tagged, are.
    seq->SetLoaderResources({{247, {shortImage.data(), 1}}, {224, shortImage}});
    EXPECT_FALSE(seq->InitSeq());
    seq->SetLoaderResources({{247, {shortImage.data(), 1}}, {224, longEnough}});
    EXPECT_TRUE(seq->InitSeq());
    // The image to be tagged is good here, yet the run fails, since both stages are needed.
    seq->SetLoaderResources({{224, longEnough}});
    EXPECT_FALSE(seq->InitSeq()) << "no main loader";
}

// The line after the error names the resource the table lacks by its id and the target's key for it.
TEST_F(ImageFiles, ALoaderTheTableLacksIsNamedWithItsKey) {
    struct Case {
        int target;
        bool usb;
        bool external; // the main loader from a file, into the S/D-DRAM on a two-stage target
        // The id taken out of the table before the run. With -1 there is nothing to take out,
        // because the target itself gives no id.
        int lacking;
        const char* line;
    };
    // In the cases with a file the main loader is there, so the resource missing is the one for
    // the other stage, such as 239 for target 15. The key in brackets tells which stage that is.
    const Case cases[] = {
        {16, true, false, 244, "  Loader 244 (mainloader_id=244) is not in this build's LOADER table;"},
        {8, true, false, 224,
         "  Loader 224 (loaderofmainloader_id=224) is not in this build's LOADER table;"},
        {15, false, true, 239,
         "  Loader 239 (loaderofmainloader_id=239) is not in this build's LOADER table;"},
        {11, false, false, 233, "  Loader 233 (fbloader_id=233) is not in this build's LOADER table;"},
        {11, false, true, 286,
         "  Loader 286 (plentryuartloaderofmainloader_id=286) is not in this build's LOADER table;"},
        // Dunaro-1 has no such loader at all: no build would serve it.
        {10, false, true, -1,
         "  The target names no loader for this stage (plentryuartloaderofmainloader_id=-1);"},
    };
    // Long enough for the tag, so the file itself gives no error and the missing resource is the
    // only cause.
    testsupport::WriteFile(dir / "loader.bin", std::string(200, 'L'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove(log);
        // The table is built whole again for each case, so the id erased for the case before is
        // back.
        loaderResources = SimLoaderResources();
        loaderResources.erase(c.lacking);
        UseTarget(c.target);
        UseFakeLink(c.usb);
        if (c.external) {
            External("loader.bin");
            target->SetLoaderMemory(MEMORY_DEVICE_SDRAM);
        }
        EXPECT_FALSE(seq->InitSeq());
        // The whole text is compared: one error and one line of cause, nothing more.
        EXPECT_EQ(Errors(), std::string("Error in Read Loader ressource;") + c.line);
    }
}

// An application file may be absent by choice or empty, and both read as size 0. A name that leads
// to no readable file is an error. The loaders do not depend on it, so the boot image is set in
// either case.
TEST_F(ImageFiles, ReadsTheApplicationFileOfTheCurrentLocation) {
    CMemoryDevice* location = target->GetCurrentMemoryDevice();
    ASSERT_NE(location, nullptr);
    struct Case {
        const char* what;
        const char* name;
        // Puts the case's file or folder in place just before the run; it does nothing where the
        // file has to be missing.
        std::function<void()> make;
        bool ok;
        std::size_t size;
    };
    const Case cases[] = {
        {"no application file", "", [] {}, true, 0},
        {"a file", "app.bin", [&] { testsupport::WriteFile(dir / "app.bin", std::string(5000, 'x')); }, true,
         5000},
        {"an empty file", "empty.bin", [&] { testsupport::WriteFile(dir / "empty.bin", ""); }, true, 0},
        {"a name in another letter case", "sub\\APP.BIN",
         [&] {
             // On disk this is Sub/app.bin, while the target names sub\APP.BIN: the separator and
             // the letter case of both the folder and the file have to be matched.
             std::filesystem::create_directory(dir / "Sub");
             testsupport::WriteFile(dir / "Sub" / "app.bin", "abc");
         },
         true, 3},
        {"a missing file", "absent.bin", [] {}, false, 0},
        {"a folder", "folder.bin", [&] { std::filesystem::create_directory(dir / "folder.bin"); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(log);
        c.make();
        location->SetAppFile(c.name);
        EXPECT_EQ(seq->InitSeq(), c.ok);
        EXPECT_EQ(seq->AppFile().size(), c.size);
        EXPECT_EQ(Errors(), c.ok ? "" : "Error in Read Application file;");
        EXPECT_NE(seq->BootImage(), nullptr) << "the loaders were read all the same";
    }
}

// A FIFO, a device or a folder put at an image's name (even after the name was looked at) is refused
// by the open itself, never waited on; so is a file whose length a link command cannot carry.
TEST_F(ImageFiles, ImagesThatAreNoRegularFileAreRefusedWithoutWaiting) {
    CMemoryDevice* location = target->GetCurrentMemoryDevice();
    ASSERT_NE(location, nullptr);
    // Gives each bad file a name of its own, so that no case meets what an earlier one left in the
    // folder.
    int n = 0;
    for (const bool loader : {true, false}) {
        for (const testsupport::BadFile kind : testsupport::kBadFiles) {
            SCOPED_TRACE(std::string(loader ? "loader file, " : "application file, ") +
                         testsupport::Name(kind));
            std::filesystem::remove(log);
            const std::string name = "bad" + std::to_string(n++) + ".bin";
            testsupport::PlaceBadFile(kind, dir / name,
                                      static_cast<std::size_t>(std::numeric_limits<int>::max()));
            // Only one of the two files is bad at a time: with a bad application file the loader
            // is a good one of 200 bytes, and with a bad loader no application file is named. The
            // error expected can then come only from the file under test.
            External(loader ? name : "loader.bin");
            testsupport::WriteFile(dir / "loader.bin", std::string(200, 'L'));
            location->SetAppFile(loader ? "" : name);
            // Starts as true, so the check below passes only if InitSeq came back and returned
            // false.
            bool read = true;
            EXPECT_TRUE(testsupport::EndsWithoutWaiting({dir / name}, [&] { read = seq->InitSeq(); }));
            EXPECT_FALSE(read);
            EXPECT_EQ(Errors(), loader ? "Error in Read Loader file;" : "Error in Read Application file;");
        }
    }
}

// The slots of a run hold one copy of its images: the second slot takes what the first read, and only
// the image that takes the link tag is the slot's own. A slot of another link reads its own images;
// images that did not read whole serve no other slot.
TEST_F(ImageFiles, TheSlotsOfARunShareOneCopyOfTheImages) {
    CMemoryDevice* location = target->GetCurrentMemoryDevice();
    ASSERT_NE(location, nullptr);
    testsupport::WriteFile(dir / "app.bin", std::string(5000, 'a'));
    location->SetAppFile("app.bin");
    // Makes a further slot on the same target, folder and log; only the link differs, by `usb`.
    auto slot = [&](bool usb) {
        auto other = std::make_unique<CTestSequencer>();
        other->SetLoaderResources(SimLoaderResources());
        other->SetUsbSelected(usb ? 1 : 0);
        EXPECT_TRUE(other->SetTarget(target.get(), dir.path().string(), log));
        return other;
    };
    // Empty at first. The first InitSeq reads the images and fills it, and the slots after that
    // are handed the same pointer.
    SharedRunImages shared;
    ASSERT_TRUE(seq->InitSeq(shared));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(seq->Images(), shared.get());
    const std::unique_ptr<CTestSequencer> second = slot(true);
    ASSERT_TRUE(second->InitSeq(shared));
    EXPECT_EQ(second->Images(), seq->Images());
    // Equal addresses prove that the memory is shared; equal bytes would also hold for two copies.
    EXPECT_EQ(second->AppFile().data(), seq->AppFile().data()) << "one application image for both";
    EXPECT_EQ(second->AppFile().size(), 5000u);
    // The open writes the tag in place, so a shared boot image would let one slot change what the
    // other sends. Before any open the two copies still hold the same bytes.
    EXPECT_NE(second->BootImage()->data(), seq->BootImage()->data()) << "each tags a copy of its own";
    EXPECT_EQ(Bytes(*second->BootImage()), Bytes(*seq->BootImage()));
    const std::unique_ptr<CTestSequencer> serial = slot(false);
    ASSERT_TRUE(serial->InitSeq(shared));
    // A slot on the serial line must not take images read for USB, as the link decides which
    // loaders are needed.
    EXPECT_NE(serial->Images(), seq->Images());

    location->SetAppFile("absent.bin");
    // Stays null after the failure, so a slot that comes next reads for itself and does not take a
    // set without its application file.
    SharedRunImages failed;
    EXPECT_FALSE(seq->InitSeq(failed));
    EXPECT_EQ(failed, nullptr);
    EXPECT_NE(second->Images(), nullptr) << "the other slot keeps what it took";
    // Gives up this slot's hold on the images. The boot image must become null and the loader
    // empty along with it, or they would point at memory that may be gone.
    seq->DropLastRun();
    EXPECT_EQ(seq->Images(), nullptr);
    EXPECT_EQ(seq->BootImage(), nullptr);
    EXPECT_TRUE(seq->MainLoader().empty());
}

// The entry and exit lines have to be there in full up to the line's end, and a run that succeeds
// must log no error.
TEST_F(ImageFiles, TracesItsEntryAndExit) {
    ASSERT_TRUE(seq->InitSeq());
    EXPECT_THAT(Log(), HasSubstr(",0,APPLI,CALL,2,CSequencer::InitSeq ()\n"));
    EXPECT_THAT(Log(), HasSubstr(",0,APPLI,END CALL,2,CSequencer::InitSeq ()\n"));
    EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

} // namespace
} // namespace seqtest
