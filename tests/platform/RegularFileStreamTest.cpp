// Images read as streams: the open itself refuses what is no regular file (whatever was looked at before
// it), never waiting; the bytes come whole, and a piece can be read again.

#include "platform/file/RegularFileStream.h"

#include "BadFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace file = platform::file;

namespace {

TEST(RegularFileStream, WhatIsNoRegularFileIsRefusedAtTheOpenWithoutWaiting) {
    const testsupport::TempDir dir;
    int n = 0;
    for (const testsupport::BadFile kind : testsupport::kBadFiles) {
        SCOPED_TRACE(testsupport::Name(kind));
        const std::filesystem::path path = dir / ("bad" + std::to_string(n++));
        testsupport::PlaceBadFile(kind, path, 100);
        bool opened = true;
        file::ReadStatus status = file::ReadStatus::Ok;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({path}, [&] {
            const file::RegularFileStream stream(path, 100);
            opened = static_cast<bool>(stream);
            status = stream.Result().status;
        }));
        EXPECT_FALSE(opened);
        EXPECT_EQ(status, kind == testsupport::BadFile::OverLimit ? file::ReadStatus::TooLarge
                                                                  : file::ReadStatus::NotAFile);
    }
    const file::RegularFileStream missing(dir / "absent");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.Result().status, file::ReadStatus::Missing);
}

TEST(RegularFileStream, ReadsTheWholeFileInPiecesOfAnySizeAndAPieceAgain) {
    const testsupport::TempDir dir;
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    testsupport::WriteFile(dir / "image.bin", bytes);
    // Small pieces go through the stream's buffer, large ones straight to the caller.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{1000}, std::size_t{65536}, std::size_t{150000}}) {
        SCOPED_TRACE(piece);
        file::RegularFileStream stream(dir / "image.bin");
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream.Size(), bytes.size());
        std::string read;
        std::vector<char> buffer(piece);
        bool again = true;
        while (stream.read(buffer.data(), static_cast<std::streamsize>(piece)) || stream.gcount() > 0) {
            const auto n = static_cast<std::size_t>(stream.gcount());
            if (again && read.size() > bytes.size() / 2) {
                // A piece sent again: the position goes back by what was just read.
                again = false;
                stream.clear();
                ASSERT_TRUE(stream.seekg(-static_cast<std::streamoff>(n), std::ios::cur));
                continue;
            }
            read.append(buffer.data(), n);
        }
        EXPECT_FALSE(again);
        EXPECT_EQ(read, bytes);
        EXPECT_EQ(stream.ReadError(), 0);
    }
}

} // namespace
