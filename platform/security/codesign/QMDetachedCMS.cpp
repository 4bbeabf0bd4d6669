#include "platform/security/codesign/QMDetachedCMS.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "platform/root/UniqueHandle.h"

namespace qm {

bool cmsSignersSignedContent(CMS_ContentInfo* cms, std::span<const uint8_t> content) {
    if (!cms || content.size() > static_cast<std::size_t>(INT_MAX)) return false;
    using Bio = UniqueHandle<BIO, BIO_free>;
    const Bio bytes(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Handed a memory BIO, CMS_verify reads a copy of its own, which it loses
    // when a signer names a digest it cannot set up (anyone can write such a
    // signature); through a filter it reads the caller's BIOs, freed here on
    // every path.
    const Bio filter(BIO_new(BIO_f_null()));
    bool verified = false;
    if (bytes && filter) {
        BIO_push(filter.get(), bytes.get());
        verified = CMS_verify(cms, nullptr, nullptr, filter.get(), nullptr,
                              CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        BIO_pop(filter.get());
    }
    ERR_clear_error();
    return verified;
}

}  // namespace qm
