/*
 * Builds a handful of signed and unsigned files in memory with the test signing helpers and writes
 * them into the folder named on the command line, creating it if needed. One generated certificate
 * chain serves the CMS signature and the xar archives, so keys and certificates differ from run to
 * run.
 */
#include <filesystem>
#include <iostream>

#include "platform/root/Base64.h"
#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/testing/QMTestSigning.h"

// Writes well-formed starting points for the fuzzers: thin files signed
// ad hoc and with CMS, a universal file and signed xar archives.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <folder>\n";
        return 2;
    }
    namespace t = qm::test;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const auto chain = t::TestCertificateChain::make("Seed");

    t::MachOOptions adHoc;
    // The code runs from 4096 to 4196 and the signature starts at 4208, the next multiple of 16,
    // so two pages are hashed and the second is a short one of 112 bytes.
    adHoc.codeSize = 100;
    adHoc.teamIdentifier = "TEAM";
    t::MachOOptions cms = adHoc;
    cms.signature = t::MachOOptions::Signature::cms;
    // Two hash types give two code directories, which also makes the signer add the signed list of
    // their hashes.
    cms.hashTypes = {qm::macho::kHashTypeSHA1, qm::macho::kHashTypeSHA256};
    cms.signer = &chain.leaf;
    cms.certificates = {&chain.intermediate, &chain.root};
    cms.entitlements = "<plist version=\"1.0\"><dict/></plist>";

    const auto thinAdHoc = t::makeMachO(adHoc).bytes;
    t::writeFile(folder / "macho-adhoc", thinAdHoc);
    t::writeFile(folder / "macho-cms", t::makeMachO(cms).bytes);
    t::writeFile(folder / "macho-universal", t::makeUniversal({{qm::macho::kCPUTypeX86_64, thinAdHoc},
                                                               {qm::macho::kCPUTypeARM64, thinAdHoc}}));
    t::writeFile(folder / "xar-signed", t::makeXar({{chain.leaf.der(), chain.intermediate.der()}}));
    t::writeFile(folder / "xar-unsigned", t::makeXar({}));

    // A table of contents alone, which the xar fuzzer also wraps as an archive.
    const auto der = chain.leaf.der();
    // Left as one unbroken line, unlike the 64-character lines that makeXar writes.
    const std::string base64 = qm::base64Encode(der);
    const std::string toc =
        "<?xml version=\"1.0\"?><xar><toc><signature style=\"RSA\"><KeyInfo><X509Data>"
        "<X509Certificate>" +
        base64 +
        "</X509Certificate></X509Data></KeyInfo></signature>"
        "<x-signature style=\"CMS\"/></toc></xar>";
    t::writeFile(folder / "xar-toc", std::vector<uint8_t>(toc.begin(), toc.end()));
    return 0;
}
