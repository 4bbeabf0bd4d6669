#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/sync/UpdateManifest.h"
#include "agent/sync/UpdateStager.h"
#include "platform/root/SystemPath.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/foundation/QMZipExtractor.h"
#include "shared/server/QMNetworkConfig.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::test {

// A development update anchor made for the test (nothing private is kept in
// the tree): a root authority installed as the one update anchor under a
// temporary system root, an intermediate and a signing certificate, and
// helpers that build and sign a small application bundle.
class UpdateBundleFixture {
  public:
    UpdateBundleFixture() {
        const std::filesystem::path anchors = systemPath(UpdateStagingSettings().anchorFolder);
        std::filesystem::create_directories(anchors);
        ::chmod(anchors.c_str(), 0755);
        writeText(anchors / "development-anchor.pem", chain.root.pem());
    }

    static std::string keyPEM(const TestIdentity& identity) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (!bio ||
            PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw std::runtime_error("PEM_write_bio_PrivateKey");
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return pem;
    }

    static void writeText(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    static std::string readText(const std::filesystem::path& path) {
        std::ifstream stream(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(stream), {}};
    }

    // Quillmark.app with a program, a property list, a resource and a link
    // to it, inside `folder`.
    static std::filesystem::path makeBundle(const std::filesystem::path& folder) {
        const auto bundle = folder / "Quillmark.app";
        writeText(bundle / "Contents/MacOS/Quillmark", "#!/bin/sh\nexit 0\n");
        ::chmod((bundle / "Contents/MacOS/Quillmark").c_str(), 0755);
        writeText(bundle / "Contents/Info.plist", "<plist/>\n");
        writeText(bundle / "Contents/Resources/en.lproj/Localizable.strings", "\"OK\" = \"OK\";\n");
        std::filesystem::create_directory_symlink("en.lproj", bundle / "Contents/Resources/Base.lproj");
        return bundle;
    }

    // Writes the bundle's manifest and its signature by `signer`, carrying
    // `carried` to complete the chain.
    static void signBundle(const std::filesystem::path& bundle, const TestIdentity& signer,
                           const std::vector<const TestIdentity*>& carried) {
        const std::string manifest = UpdateManifest::text(UpdateManifest::describe(bundle));
        writeText(bundle / UpdateManifest::kManifestPath, manifest);
        std::string certificates = signer.pem();
        for (const TestIdentity* identity : carried) certificates += identity->pem();
        const auto signature = UpdateManifest::sign(manifest, keyPEM(signer), certificates);
        writeText(bundle / UpdateManifest::kSignaturePath, std::string(signature.begin(), signature.end()));
    }

    // A code-signing identity under the chain's intermediate whose subject
    // names a team (its organizational unit); the chain's own leaf names none.
    TestIdentity teamSigner(const std::string& team) const {
        TestIdentity identity = makeIdentity("Developer ID Application: " + team, &chain.intermediate, false);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(identity.certificate.get()), "OU", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(team.c_str()), -1, -1, 0);
        if (X509_sign(identity.certificate.get(), chain.intermediate.key.get(), EVP_sha256()) <= 0)
            throw std::runtime_error("X509_sign");
        return identity;
    }

    void signBundle(const std::filesystem::path& bundle) const {
        signBundle(bundle, chain.leaf, {&chain.intermediate});
    }

    // An update as the UI agent leaves it for the agent in its download
    // folder `download`: the archive of the folder `source` (which holds
    // Quillmark.app) and, unpacked from it beside it, the application whose
    // path is handed over. The archive's SHA-256, which a server offering it
    // answers.
    struct Download {
        std::filesystem::path archive;
        std::filesystem::path application;
        std::string sha256;
    };
    static Download layOutDownload(const std::filesystem::path& source,
                                   const std::filesystem::path& download) {
        std::filesystem::create_directories(download);
        const std::string archiveName(QMNetworkConfig::UpdateFilename);
        QMArchiver::createArchive(
            source.string(), download.string(),
            archiveName.substr(0, archiveName.size() - std::string_view(".zip").size()));
        Download laid;
        laid.archive = download / archiveName;
        const auto unpacked = download / QMNetworkConfig::UpdateExtractionFolder;
        QMZipExtractor::extractArchive(laid.archive.string(), unpacked.string());
        laid.application = unpacked / QMNetworkConfig::UpdateApplicationName;
        laid.sha256 = QMFileDigest::sha256Hex(laid.archive.string());
        return laid;
    }

    // What is left in the staging folder; empty once every staged update is gone.
    static std::vector<std::filesystem::path> stagingLeftovers() {
        std::vector<std::filesystem::path> left;
        std::error_code error;
        for (std::filesystem::directory_iterator it(systemPath(UpdateStagingSettings().stagingFolder), error),
             end;
             !error && it != end; it.increment(error)) {
            left.push_back(it->path());
        }
        return left;
    }

    TemporarySystemRoot systemRoot;
    TemporaryDirectory userFolder;
    TestCertificateChain chain = TestCertificateChain::make("Quillmark Update");
};

}  // namespace qm::test
