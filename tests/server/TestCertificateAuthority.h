#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace qm::test {

// A certificate authority made for one test, and server certificates it
// issues for 127.0.0.1. Files are PEM, written into `folder`.
class TestCertificateAuthority {
  public:
    // Makes a fresh authority (key and self-signed certificate) named `name`.
    TestCertificateAuthority(const std::filesystem::path& folder, const std::string& name);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The authority's certificate: what a client trusts.
    const std::filesystem::path& certificateFile() const { return certificateFile_; }

    struct ServerFiles {
        std::filesystem::path certificateFile;
        std::filesystem::path keyFile;
    };
    // A certificate for the host names 127.0.0.1 and localhost.
    ServerFiles issueServerCertificate(const std::string& name) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path folder_;
    std::filesystem::path certificateFile_;
};

}  // namespace qm::test
