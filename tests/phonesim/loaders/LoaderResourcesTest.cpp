#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"

#include "phonesim/core/LoaderImage.h"
#include "phonesim/loaders/LoaderResources.h"

using namespace phonesim;

TEST(LoaderResources, OneStandInForEveryLoaderIdOfTheBuiltInTargets) {
    const std::set<int> ids = {161, 168, 183, 187, 197, 198, 201, 224, 226, 227, 228, 232, 233,
                               239, 243, 244, 247, 249, 260, 261, 286, 287, 288, 289, 290, 291};
    std::set<int> found;
    size_t binary = 0;
    for (const LoaderResource& r : LoaderResources()) {
        found.insert(r.id);
        // Comparing addresses also catches a duplicate id, which the set would hide: the lookup
        // could return only one of the two entries.
        EXPECT_EQ(FindLoaderResource(r.id), &r);
        binary += r.format == LoaderFormat::Binary ? 1 : 0;
    }
    EXPECT_EQ(found, ids);
    // The other 7 of the 26 ids are Intel HEX.
    EXPECT_EQ(binary, 19u);
    EXPECT_EQ(FindLoaderResource(160), nullptr);
}

TEST(LoaderResources, ImagesCarryTheirHeaderAndTheTagPlaceholder) {
    const std::set<int> loadersOfMainLoader = {260, 261, 289};
    for (const LoaderResource& r : LoaderResources()) {
        const ByteView bytes(r.data, r.size);
        std::optional<LoaderImageInfo> info;
        if (r.format == LoaderFormat::Binary) {
            // Checked in binary images only, since the offset counts image bytes and not
            // characters of HEX text.
            EXPECT_EQ(std::string(bytes.begin() + kLinkTagOffset, bytes.begin() + kLinkTagOffset + 4),
                      kLinkTagPlaceholder)
                << r.id;
            info = ParseLoaderImage(bytes);
        } else {
            const auto decoded = DecodeIntelHex(std::string(bytes.begin(), bytes.end()));
            ASSERT_TRUE(decoded) << r.id;
            info = ParseLoaderImage(*decoded);
        }
        // Stops here when the header did not parse, because the checks below dereference it.
        ASSERT_TRUE(info) << r.id;
        EXPECT_EQ(info->resourceId, static_cast<uint32_t>(r.id));
        EXPECT_EQ(info->version, "7.5.3 Tolvo v0.4 Lite");
        // At 512 bytes a frame, this means more than eight frames.
        EXPECT_GT(info->size, 4096u) << "several boot-ROM frames";
        EXPECT_LE(info->size, 0x8000u) << "fits the smallest internal RAM";
        // The format decides first: HEX is a serial first stage whatever its id, and only binary
        // images are looked up in the set.
        const ImageKind expected = r.format == LoaderFormat::IntelHex ? ImageKind::SerialFirstStage
                                   : loadersOfMainLoader.count(r.id)  ? ImageKind::LoaderOfMainLoader
                                                                      : ImageKind::MainLoader;
        EXPECT_EQ(info->kind, expected) << r.id;
    }
}

// korvane-standin-loaders writes each stand-in as <id>.bin with the table's bytes (a serial first stage
// as its Intel HEX text), and nothing else beside them.
TEST(LoaderResources, TheBuildWritesEachAsAFileOfItsId) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(KORVANE_STANDIN_LOADER_DIR)) {
        files[entry.path().filename().string()] = testsupport::ReadFile(entry.path());
    }
    std::map<std::string, std::string> expected;
    for (const LoaderResource& r : LoaderResources()) {
        expected[std::to_string(r.id) + ".bin"] = std::string(r.data, r.data + r.size);
    }
    // Comparing whole maps reports a missing file, an extra one and differing bytes alike.
    EXPECT_EQ(files, expected);
    // Indexing adds an empty entry if the file is missing, so this fails without throwing; it must
    // follow the map comparison, which that entry would disturb.
    EXPECT_EQ(files["198.bin"].substr(0, 1), ":") << "Intel HEX text";
}
