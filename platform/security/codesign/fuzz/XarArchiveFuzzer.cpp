#include <cstddef>
#include <cstdint>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMXarArchive.h"
#include "platform/security/codesign/SecCertificate.h"

// Any bytes as a xar archive, and every certificate it names decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto archive = qm::QMXarArchive::read(qm::QMMemoryByteSource({data, size}));
    if (!archive) return 0;
    for (const auto& signature : archive->signatures()) {
        for (const auto& der : signature.x509Certificates) {
            if (const auto certificate = qm::SecCertificate::createWithData(der))
                (void)certificate->copyCommonName();
        }
    }
    return 0;
}
