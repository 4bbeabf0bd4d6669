#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/root/ProcessWide.h"

namespace qm {

// The deployment's side of the server protocol: which hosts the programs talk
// to and which extra certificate authority they trust. The base URLs are
// always "https://" + host + "/"; a host may carry a port ("host:8443").
//
// Programs read the settings in force through current(). They come from the
// defaults below, overridden once per process by the environment variables
// QUILLMARK_API_HOST, QUILLMARK_DEV_API_HOST, QUILLMARK_APPS_HOST,
// QUILLMARK_DEV_APPS_HOST, QUILLMARK_UPDATE_HOST, QUILLMARK_UPLOAD_HOST,
// QUILLMARK_SERVICE_DOMAIN, QUILLMARK_CA_FILE and
// QUILLMARK_AUTHORIZATION_HOST_WORD; a value of the wrong shape is ignored, and
// so is every one in a process that gained privileges at start
// (environmentSetting).
struct QMServerSettings {
    std::string apiHost = "api.quillmark.com";
    std::string devApiHost = "devapi.quillmark.com";
    std::string appsHost = "apps.quillmark.com";
    std::string devAppsHost = "devapps.quillmark.com";
    std::string updateHost = "update.quillmark.com";
    std::string uploadHost = "upload.quillmark.com";
    std::string serviceDomain = "quillmark.com";
    // A PEM file of certificate authorities trusted in addition to the
    // system's; empty for the system's alone. Verification is never off.
    std::string caFile;
    // The command word that the authorization hosts expect first: four
    // lower-case ASCII letters.
    std::string authorizationHostWord = "auth";
    // The most bytes one answer read into memory may have; a transfer that
    // goes beyond fails at once. The largest legitimate answers (an
    // organisation's application files, tens of thousands of entries) stay
    // within a few megabytes, and every answer is held whole and then decoded
    // into a tree several times its size, so a server, or anyone in its place,
    // must not be able to make an answer as large as it likes. Bodies saved to
    // a file (downloads) are not bound by it.
    std::size_t maximumAnswerBytes = 64 * 1024 * 1024;

    bool operator==(const QMServerSettings&) const = default;

    // True for a host name (with an optional port) that cannot change the
    // shape of the URL it is placed in.
    static bool isValidHost(const std::string& host);
    static bool isValidAuthorizationHostWord(const std::string& word);

    // Throws std::invalid_argument when a host or the command word has the
    // wrong shape.
    static void validate(const QMServerSettings& settings);

    // The settings in force: those of the environment, read on first use,
    // unless a test installed others.
    static std::shared_ptr<const QMServerSettings> current();
};

// Test seam: installs settings for its lifetime, then restores the old ones;
// throws std::invalid_argument, installing nothing, when they are not valid.
class ScopedServerSettings : public ProcessWide<const QMServerSettings>::Scoped {
  public:
    explicit ScopedServerSettings(std::shared_ptr<const QMServerSettings> settings);
};

}  // namespace qm
