// qm-update-manifest BUNDLE KEY.pem CERTIFICATES.pem
//
// Lists every item of BUNDLE into its update manifest and signs the manifest
// with the private key of KEY.pem, whose certificate comes first in
// CERTIFICATES.pem, followed by the certificates that link it to the update
// anchor. An existing manifest and signature are replaced.

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "agent/sync/UpdateManifest.h"

namespace {

std::optional<std::string> readText(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: qm-update-manifest BUNDLE KEY.pem CERTIFICATES.pem\n";
        return 2;
    }
    const std::string bundle = argv[1];
    const auto key = readText(argv[2]);
    const auto certificates = readText(argv[3]);
    if (!key || !certificates) {
        std::cerr << "qm-update-manifest: cannot read " << (key ? argv[3] : argv[2]) << "\n";
        return 1;
    }
    try {
        const std::string manifest = qm::UpdateManifest::text(qm::UpdateManifest::describe(bundle));
        const auto signature = qm::UpdateManifest::sign(manifest, *key, *certificates);
        const std::string manifestPath = bundle + "/" + std::string(qm::UpdateManifest::kManifestPath);
        const std::string signaturePath = bundle + "/" + std::string(qm::UpdateManifest::kSignaturePath);
        if (!writeBytes(manifestPath, manifest) ||
            !writeBytes(signaturePath, std::string(signature.begin(), signature.end()))) {
            std::cerr << "qm-update-manifest: cannot write the manifest into " << bundle << "\n";
            return 1;
        }
    } catch (const qm::UpdateVerificationError& error) {
        std::cerr << "qm-update-manifest: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
