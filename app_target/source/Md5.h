#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_md_ctx_st;

// MD5 (RFC 1321) of image files, for the MD5 list that may accompany a partition table.
// MD5Init prepares a context, MD5Update feeds it, MD5Final writes the digest; a context is not used again
// after MD5Final without a new MD5Init.
class Md5Context {
public:
    Md5Context();
    ~Md5Context();
    Md5Context(Md5Context&&) noexcept;
    Md5Context& operator=(Md5Context&&) noexcept;
    Md5Context(const Md5Context&) = delete;
    Md5Context& operator=(const Md5Context&) = delete;

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_ctx;
    bool m_ready = false;

    friend void MD5Init(Md5Context& context);
    friend void MD5Update(Md5Context& context, const void* data, std::size_t length);
    friend bool MD5Final(Md5Context& context, std::array<uint8_t, 16>& digest);
};

void MD5Init(Md5Context& context);
// A length of 0 does nothing.
void MD5Update(Md5Context& context, const void* data, std::size_t length);
// Writes the digest; false (and a zero digest) when the context was not prepared or the digest failed.
bool MD5Final(Md5Context& context, std::array<uint8_t, 16>& digest);
