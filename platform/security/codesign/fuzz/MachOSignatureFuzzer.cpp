#include <cstddef>
#include <cstdint>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/QMSignatureVerification.h"
#include "platform/security/codesign/SecStaticCode.h"

// Any bytes as a Mach-O file, read in both architectures' slices, its code
// directories' hashes checked against the pages, and any CMS verified and
// read down to its certificates' names and fingerprints.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const qm::QMMemoryByteSource source({data, size});
    for (const uint32_t cpu : {qm::macho::kCPUTypeARM64, qm::macho::kCPUTypeX86_64}) {
        const auto result = qm::readEmbeddedSignature(source, cpu);
        if (result.status != qm::QMSignatureReadStatus::isSigned) continue;
        (void)qm::checkCodeDirectoryHashes(source, result.signature, {}, [](std::span<const uint8_t>) {});
        if (result.signature.cms.empty()) continue;
        (void)qm::verifyCMSSignature(result.signature, qm::propertylist::kUnknownListOwner);
        if (const auto chain = qm::SecStaticCode::certificatesOfCMS(result.signature.cms)) {
            for (const auto& certificate : *chain) {
                (void)certificate->copyCommonName();
                (void)certificate->copyFingerprints();
            }
        }
    }
    return 0;
}
