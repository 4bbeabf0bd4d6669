/*
 * Decides whether a certificate chains to a trusted anchor, using OpenSSL's chain verifier. An
 * evaluation takes the anchors set on the object or, when none were set, the system's, which come
 * from the CA bundle and an optional folder and are cached process-wide under a mutex. The cache
 * is keyed by the system root and the folder in force, so changing either makes the next
 * evaluation read again. OpenSSL's stacks borrow the certificates, whose owners must outlive the
 * verification.
 */
#include "platform/security/codesign/SecTrust.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/root/SystemPath.h"
#include "platform/root/UniqueHandle.h"

namespace qm {

namespace {

// 16 MiB, or 16,777,216 bytes; a larger file is skipped whole, not cut short.
constexpr std::uintmax_t kMaximumAnchorFileSize = 16u << 20;

constinit ProcessWide<const SecTrustSettings> installedSettings(
    []() -> std::shared_ptr<const SecTrustSettings> { return std::make_shared<const SecTrustSettings>(); });

struct AnchorState {
    std::mutex mutex;
    // The anchors read for (root, folder) at the time; read again when either changes.
    std::optional<std::pair<std::string, std::optional<std::string>>> readFor;
    std::vector<SecCertificateRef> anchors;
};

AnchorState& anchorState() {
    static AnchorState state;
    return state;
}

// Gives nullopt for a missing path, a directory, an oversized file or one that cannot be opened,
// so callers just skip it.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaximumAnchorFileSize) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

std::vector<SecCertificateRef> readAnchors(const std::optional<std::string>& folder) {
    std::vector<SecCertificateRef> anchors;
    if (const auto bundle = readSmallFile(systemPath("/etc/ssl/certs/ca-certificates.crt"))) {
        std::ranges::move(SecCertificate::createAllWithFileContent(*bundle), std::back_inserter(anchors));
    }
    if (folder) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        // The error_code overloads keep a missing or unreadable folder from throwing: the loop
        // ends with the paths gathered so far.
        for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end;
             it.increment(error)) {
            files.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the order of the anchors repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            if (const auto content = readSmallFile(file))
                std::ranges::move(SecCertificate::createAllWithFileContent(*content),
                                  std::back_inserter(anchors));
        }
    }
    return anchors;
}

// The stack only borrows its certificates: they are not freed with it.
void freeStackOnly(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}

}  // namespace

std::shared_ptr<const SecTrustSettings> SecTrustSettings::current() {
    return installedSettings.get();
}

ScopedSecTrustSettings::ScopedSecTrustSettings(std::shared_ptr<const SecTrustSettings> settings)
    : Scoped(installedSettings, std::move(settings)) {}

std::vector<SecCertificateRef> SecTrustCopyAnchorCertificates() {
    const auto settings = SecTrustSettings::current();
    auto& state = anchorState();
    const std::lock_guard lock(state.mutex);
    auto key = std::make_pair(systemRoot(), settings->anchorFolder);
    // An empty readFor differs from any key, so the first call reads. The key is stored last: if
    // reading throws, the old key stays and the next call tries again.
    if (state.readFor != key) {
        state.anchors = readAnchors(settings->anchorFolder);
        state.readFor = std::move(key);
    }
    return state.anchors;
}

bool SecTrust::evaluate() const {
    if (!certificate_) return false;
    // An empty list that was set explicitly still counts: nothing is anchored then, and the
    // system's anchors are not consulted.
    const std::vector<SecCertificateRef> anchors = anchors_ ? *anchors_ : SecTrustCopyAnchorCertificates();

    const UniqueHandle<STACK_OF(X509), freeStackOnly> trusted(sk_X509_new_null());
    const UniqueHandle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    const UniqueHandle<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
    if (!trusted || !store || !context) return false;
    // The stacks borrow the certificates; `anchors` and the object keep them alive.
    for (const auto& anchor : anchors) {
        if (anchor && !sk_X509_push(trusted.get(), anchor->x509())) return false;
    }
    const UniqueHandle<STACK_OF(X509), freeStackOnly> untrusted(sk_X509_new_null());
    if (!untrusted) return false;
    for (const auto& intermediate : intermediates_) {
        if (intermediate && !sk_X509_push(untrusted.get(), intermediate->x509())) return false;
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate_->x509(), untrusted.get()) != 1)
        return false;
    // Anchors are looked up in this stack instead of the empty store. The call must follow the
    // init, which points the lookup at the store.
    X509_STORE_CTX_set0_trusted_stack(context.get(), trusted.get());
    // Lets a chain end at an anchor that is not self-signed, such as an intermediate.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    if (ignoresValidityPeriods_) flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_STORE_CTX_set_flags(context.get(), flags);
    // The verifier can also return a negative value on an internal error, which must count as
    // untrusted.
    return X509_verify_cert(context.get()) == 1;
}

}  // namespace qm
