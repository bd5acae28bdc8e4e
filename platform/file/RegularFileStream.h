#pragma once

#include "platform/file/AtomicFile.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <limits>
#include <streambuf>
#include <vector>

namespace platform::file {

// The bytes of a descriptor for a stream: read in pieces, with the position movable for a piece read
// again. Reads retry when a signal interrupts them.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(kPiece) {}
    int Error() const { return error_; }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* data, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    static constexpr std::size_t kPiece = 65536;
    // One read(2) into `data`: the count, 0 at the end, -1 on an error (kept in error_).
    std::streamsize ReadSome(char* data, std::size_t count);

    int fd_;
    int error_ = 0;
    std::vector<char> buffer_;
};

// An image or another file read from outside as a stream: opened as OpenRegularFile opens it, so that a
// FIFO or a device put at the name, even after the name was looked at, is refused at once and never
// waited on; a file above `limit` bytes is refused too. The stream is in a failed state when the file
// did not open (Result() says why); Size() is the length of the file that was opened, Identity() that
// file's identity as it was opened.
class RegularFileStream : public std::istream {
public:
    explicit RegularFileStream(const std::filesystem::path& path,
                               std::size_t limit = std::numeric_limits<std::size_t>::max());
    ~RegularFileStream() override;
    RegularFileStream(const RegularFileStream&) = delete;
    RegularFileStream& operator=(const RegularFileStream&) = delete;

    const ReadResult& Result() const { return result_; }
    std::uint64_t Size() const { return static_cast<std::uint64_t>(identity_.size); }
    const FileIdentity& Identity() const { return identity_; }
    // The errno of a read that failed, 0 while none did.
    int ReadError() const { return buffer_.Error(); }

private:
    // In this order: the open fills the result and the identity before the descriptor is kept.
    ReadResult result_;
    FileIdentity identity_;
    Fd fd_;
    DescriptorBuffer buffer_;
};

} // namespace platform::file
