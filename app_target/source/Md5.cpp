/*
 * Computes an MD5 digest through OpenSSL's EVP calls. m_ready carries the state between the steps:
 * a failed step clears it, later updates are then skipped, and the failure shows in the result of
 * MD5Final.
 */
#include "app_target/source/Md5.h"

#include <openssl/evp.h>

void Md5Context::Free::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Md5Context::Md5Context() = default;
Md5Context::~Md5Context() = default;
Md5Context::Md5Context(Md5Context&&) noexcept = default;
Md5Context& Md5Context::operator=(Md5Context&&) noexcept = default;

void MD5Init(Md5Context& context) {
    // An existing context is reused and only initialised again.
    if (!context.m_ctx) {
        context.m_ctx.reset(EVP_MD_CTX_new());
    }
    context.m_ready = context.m_ctx && EVP_DigestInit_ex(context.m_ctx.get(), EVP_md5(), nullptr) == 1;
}

void MD5Update(Md5Context& context, const void* data, std::size_t length) {
    if (length == 0 || !context.m_ready) {
        return;
    }
    context.m_ready = EVP_DigestUpdate(context.m_ctx.get(), data, length) == 1;
}

bool MD5Final(Md5Context& context, std::array<uint8_t, 16>& digest) {
    digest.fill(0);
    if (!context.m_ready) {
        return false;
    }
    // Cleared before finishing, so a second MD5Final without MD5Init returns false.
    context.m_ready = false;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(context.m_ctx.get(), digest.data(), &n) != 1 || n != digest.size()) {
        digest.fill(0);
        return false;
    }
    return true;
}
