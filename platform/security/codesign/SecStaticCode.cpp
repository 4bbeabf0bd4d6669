#include "platform/security/codesign/SecStaticCode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/QMSignedCodeReadGate.h"
#include "platform/security/codesign/SecTrust.h"

namespace qm {

namespace {

// A signing chain is a handful of certificates. Finding it takes a pass over
// the signature's certificates per link, so a signature that carries more is
// refused rather than walked in quadratic time.
constexpr int kMaximumCMSCertificates = 64;

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A bound file opened once, without following a link at its name; no bytes
// when it cannot be opened or is larger than `cap`.
QMBoundFile openBoundFile(const std::string& path, uint64_t cap) {
    std::shared_ptr<QMFileByteSource> file = QMFileByteSource::open(path, false);
    if (file && file->size() > cap) file.reset();
    return {std::move(file)};
}

// The CFBundleExecutable of an Info.plist file (XML or binary).
std::optional<std::string> bundleExecutableName(const QMByteSource& file) {
    if (file.size() > propertylist::kMaximumInfoPlistBytes) return std::nullopt;
    // A user's list, read while others may be: what it holds comes out of
    // its owner's share of the budget all such reads share, and a list that
    // finds no room there is refused as one over its own budget is.
    propertylist::SharedReadHold hold(file.owner().value_or(propertylist::kUnknownListOwner));
    const auto content = file.bytes(0, file.size());
    if (!content || content->empty()) return std::nullopt;
    const auto root = propertylist::read(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()), nullptr, &hold);
    if (!root || !root->isDictionary()) return std::nullopt;
    // A name holding a NUL is no name either: the reader refuses such a list.
    const propertylist::Node* value = root->find("CFBundleExecutable");
    const auto text = value ? value->text() : std::nullopt;
    if (!text) return std::nullopt;
    std::string name(*text);
    // A name that leaves the executable folder is no name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    return name;
}

// Where each bundle layout keeps its Info.plist and its executable: an
// application-style bundle under Contents, a framework at its top (its
// Resources link) or in its current version, a flat bundle at its top.
std::optional<std::string> mainExecutableOfBundle(const std::string& bundle) {
    struct Layout {
        const char* infoPlist;
        const char* executableFolder;
    };
    static constexpr Layout layouts[] = {{"/Contents/Info.plist", "/Contents/MacOS/"},
                                         {"/Resources/Info.plist", "/"},
                                         {"/Versions/Current/Resources/Info.plist", "/Versions/Current/"},
                                         {"/Info.plist", "/"}};
    for (const auto& layout : layouts) {
        const std::string infoPlist = bundle + layout.infoPlist;
        if (!isRegularFile(infoPlist)) continue;
        const auto file = QMFileByteSource::open(infoPlist);
        const auto name = file ? bundleExecutableName(*file) : std::nullopt;
        if (!name) return std::nullopt;
        std::string executable = bundle + layout.executableFolder + *name;
        if (!isRegularFile(executable)) return std::nullopt;
        return executable;
    }
    return std::nullopt;
}

// The bundle files that bind to an executable's signature when it is its
// bundle's main executable, by the same layouts: its folder is Contents/MacOS
// of an application-style bundle, or holds the Info.plist (under Resources
// for a framework version) itself. An executable that its folder's Info.plist
// does not name is code on its own.
QMBoundFiles boundFilesOf(const std::string& executable) {
    const std::size_t slash = executable.rfind('/');
    if (slash == std::string::npos) return {};
    const std::string folder = executable.substr(0, slash);
    const std::string name = executable.substr(slash + 1);
    std::optional<std::string> contents;
    std::string infoPlist;
    constexpr std::string_view applicationExecutables = "/Contents/MacOS";
    if (folder.ends_with(applicationExecutables)) {
        contents = folder.substr(0, folder.size() - std::string_view("/MacOS").size());
        infoPlist = *contents + "/Info.plist";
    } else if (isRegularFile(folder + "/Resources/Info.plist")) {
        contents = folder;
        infoPlist = folder + "/Resources/Info.plist";
    } else {
        contents = folder;
        infoPlist = folder + "/Info.plist";
    }
    if (!isRegularFile(infoPlist)) return {};
    // The list whose name is checked is the one hashed: read from one
    // descriptor, never opened again.
    QMBoundFile list = openBoundFile(infoPlist, propertylist::kMaximumInfoPlistBytes);
    if (!list.bytes || bundleExecutableName(*list.bytes) != name) return {};
    QMBoundFiles files;
    files.infoPlist = std::move(list);
    const std::string codeResources = *contents + "/_CodeSignature/CodeResources";
    if (isRegularFile(codeResources))
        files.codeResources = openBoundFile(codeResources, kMaximumCodeResourcesBytes);
    return files;
}

bool chainReachesAnchor(const std::vector<SecCertificateRef>& leafFirst) {
    if (leafFirst.empty()) return false;
    SecTrust trust(leafFirst.front(), std::vector<SecCertificateRef>(leafFirst.begin() + 1, leafFirst.end()));
    trust.setIgnoresValidityPeriods(true);
    return trust.evaluate();
}

// sk_X509_pop_free is a macro, which a holder cannot name.
void freeStackAndCertificates(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

}  // namespace

std::optional<SecStaticCode> SecStaticCode::createWithPath(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (isDirectory(trimmed)) {
        auto executable = mainExecutableOfBundle(trimmed);
        if (!executable) return std::nullopt;
        return SecStaticCode(std::move(*executable));
    }
    if (!isRegularFile(trimmed)) return std::nullopt;
    return SecStaticCode(std::move(trimmed));
}

std::optional<std::vector<SecCertificateRef>> SecStaticCode::certificatesOfCMS(
    const std::vector<uint8_t>& cms) {
    if (cms.empty() || cms.size() > kMaximumCMSSize) return std::nullopt;
    const unsigned char* cursor = cms.data();
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> content(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cms.size())));
    if (!content || OBJ_obj2nid(CMS_get0_type(content.get())) != NID_pkcs7_signed) return std::nullopt;
    const UniqueHandle<STACK_OF(X509), freeStackAndCertificates> certificates(CMS_get1_certs(content.get()));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(content.get());
    if (!certificates || !signers || sk_CMS_SignerInfo_num(signers) < 1) return std::nullopt;

    const int count = sk_X509_num(certificates.get());
    if (count > kMaximumCMSCertificates) return std::nullopt;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509* current = nullptr;
    for (int i = 0; i < count && !current; ++i) {
        X509* candidate = sk_X509_value(certificates.get(), i);
        if (CMS_SignerInfo_cert_cmp(signer, candidate) == 0) current = candidate;
    }
    if (!current) return std::nullopt;

    // The chain from the signer towards the root among the certificates the
    // signature carries; each is used once, so a loop of issuers ends.
    std::vector<bool> used(static_cast<std::size_t>(count), false);
    std::vector<SecCertificateRef> chain;
    while (current) {
        X509_up_ref(current);
        chain.push_back(SecCertificate::adopt(current));
        for (int i = 0; i < count; ++i) {
            if (sk_X509_value(certificates.get(), i) == current) used[static_cast<std::size_t>(i)] = true;
        }
        if (X509_check_issued(current, current) == X509_V_OK) break;
        X509* issuer = nullptr;
        for (int i = 0; i < count && !issuer; ++i) {
            X509* candidate = sk_X509_value(certificates.get(), i);
            if (!used[static_cast<std::size_t>(i)] && X509_check_issued(candidate, current) == X509_V_OK) {
                issuer = candidate;
            }
        }
        current = issuer;
    }
    return chain;
}

std::optional<SecCodeSigningInformation> SecStaticCode::copySigningInformation() const {
    FileReadPass pass;
    return copySigningInformation(pass);
}

std::optional<SecCodeSigningInformation> SecStaticCode::copySigningInformation(FileReadPass& pass) const {
    pass.consumedWholeFile = false;
    const auto file = pass.executable >= 0 ? QMFileByteSource::ofDescriptor(pass.executable)
                                           : QMFileByteSource::open(executable_);
    if (!file) return std::nullopt;
    // The signature's size and the length of its pages are the signer's to
    // choose; whoever the check is done for may have no time or room for it.
    std::unique_ptr<QMSignedCodeReadGate::Pass> admitted;
    if (QMSignedCodeReadGate* gate = QMSignedCodeReadGate::current()) {
        admitted = gate->admit(file->size());
        if (!admitted) return std::nullopt;
    }
    const QMSignatureReadResult read = readEmbeddedSignature(*file);
    if (read.status != QMSignatureReadStatus::isSigned) {
        if (pass.consume) pass.consumedWholeFile = consumeWholeFile(*file, pass.consume);
        if (read.status == QMSignatureReadStatus::isUnsigned) return SecCodeSigningInformation{};
        return std::nullopt;
    }

    if (admitted) admitted->readingPages(std::min(read.signature.signatureOffset, kMaximumSignedCodeBytes));
    const QMCodeHashCheck hashes =
        checkCodeDirectoryHashes(*file, read.signature, boundFilesOf(executable_), pass.consume);
    pass.consumedWholeFile = hashes.consumedWholeFile;

    const auto& directories = read.signature.codeDirectories;
    SecCodeSigningInformation information;
    information.identifier = directories.front().identifier;
    information.teamIdentifier = directories.front().teamIdentifier;
    information.flags = directories.front().flags;
    information.digestAlgorithms.emplace();
    information.cdHashes.emplace();
    for (const auto& directory : directories) {
        information.digestAlgorithms->push_back(directory.hashType);
        information.cdHashes->push_back(directory.cdHash);
    }
    // Without a CMS signature the code directory stands alone (ad-hoc): its
    // hashes are all there is to check.
    information.signatureIsValid = hashes.hashesMatch;
    if (!read.signature.cms.empty()) {
        auto certificates = certificatesOfCMS(read.signature.cms);
        if (!certificates) return std::nullopt;
        information.signatureIsValid =
            hashes.hashesMatch &&
            verifyCMSSignature(read.signature, file->owner().value_or(propertylist::kUnknownListOwner));
        information.chainReachesAnchor = chainReachesAnchor(*certificates);
        information.certificates = std::move(*certificates);
    }
    return information;
}

}  // namespace qm
