/*
 * Gives the standard stream interface to a regular file, read through its descriptor. The
 * constructor opens the file and hands the descriptor to the buffer, whose underflow and xsgetn
 * both fetch bytes through ReadSome. They share one get area, and the descriptor always stands at
 * the end of what that area holds, which seekoff relies on. The size limit is applied at the open
 * only; later reads do not count against it.
 */
#include "platform/file/RegularFileStream.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::file {

std::streamsize DescriptorBuffer::ReadSome(char* data, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, count);
        if (n >= 0) {
            return n;
        }
        // A signal is no failure, so the read is tried again; any other errno is kept in error_,
        // because callers turn both an error and the end of the file into a plain end.
        if (errno != EINTR) {
            error_ = errno;
            return -1;
        }
    }
}

DescriptorBuffer::int_type DescriptorBuffer::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    const std::streamsize n = fd_ < 0 ? 0 : ReadSome(buffer_.data(), buffer_.size());
    if (n <= 0) {
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
}

std::streamsize DescriptorBuffer::xsgetn(char* data, std::streamsize count) {
    // What is buffered first, then large reads straight into the caller's memory.
    std::streamsize done = std::min<std::streamsize>(count, egptr() - gptr());
    std::copy_n(gptr(), done, data);
    gbump(static_cast<int>(done));
    while (done < count && fd_ >= 0) {
        const std::streamsize left = count - done;
        // The get area is drained here, so a refill loses nothing; a direct read leaves it empty,
        // and the descriptor's position stays the stream's own.
        if (static_cast<std::size_t>(left) < buffer_.size()) {
            if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
                break;
            }
            const std::streamsize n = std::min<std::streamsize>(left, egptr() - gptr());
            std::copy_n(gptr(), n, data + done);
            gbump(static_cast<int>(n));
            done += n;
            continue;
        }
        const std::streamsize n = ReadSome(data + done, static_cast<std::size_t>(left));
        if (n <= 0) {
            break;
        }
        done += n;
    }
    return done;
}

DescriptorBuffer::pos_type DescriptorBuffer::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode which) {
    if (fd_ < 0 || (which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    // The descriptor stands past what is buffered and not yet taken.
    const off_type unread = egptr() - gptr();
    off_type target = offset;
    int whence = SEEK_SET;
    if (dir == std::ios_base::cur) {
        // With 100 bytes buffered from the start and 30 taken, the descriptor is at 100: an offset
        // of 5 becomes 5 - 70 = -65 and lands at 35.
        target = offset - unread;
        whence = SEEK_CUR;
    } else if (dir == std::ios_base::end) {
        whence = SEEK_END;
    }
    const off_t at = ::lseek(fd_, static_cast<off_t>(target), whence);
    if (at < 0) {
        return pos_type(off_type(-1));
    }
    // Dropped only once the seek worked: after a failed one the buffered bytes still match the
    // descriptor.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos_type(static_cast<off_type>(at));
}

DescriptorBuffer::pos_type DescriptorBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

namespace {

Fd OpenForStream(const std::filesystem::path& path, std::size_t limit, ReadResult& result,
                 FileIdentity& identity) {
    struct stat st {};
    Fd fd = OpenRegularFile(path, limit, st, result);
    identity = fd.Valid() ? FileIdentity::Of(st) : FileIdentity{};
    return fd;
}

} // namespace

// The open fills result_ and identity_ while fd_ is initialized, so both must be declared before
// fd_, and fd_ before buffer_.
RegularFileStream::RegularFileStream(const std::filesystem::path& path, std::size_t limit)
    : std::istream(nullptr), fd_(OpenForStream(path, limit, result_, identity_)), buffer_(fd_.Get()) {
    // The base starts without a buffer, which sets badbit; rdbuf clears the state, so failbit must
    // be set after it.
    rdbuf(&buffer_);
    if (!fd_.Valid()) {
        setstate(std::ios_base::failbit);
    }
}

RegularFileStream::~RegularFileStream() = default;

} // namespace platform::file
