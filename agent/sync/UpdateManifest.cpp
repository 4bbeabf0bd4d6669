#include "agent/sync/UpdateManifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/SecTrust.h"

namespace qm {
namespace {

// Deeper than any real bundle; the walk recurses once per level, and the
// folder it walks is chosen by whoever asks for the update.
constexpr int kMaximumDepth = 128;
// More links followed through one another than this is taken for a loop.
constexpr int kMaximumLinkHops = 40;
constexpr std::size_t kCopyBufferSize = 1 << 16;
// The permission bits a copied item keeps of its source's. The copy is moved
// into place before the installed bundle's own modes are put back on it: a
// group- or world-writable item would let anyone change, or keep open for
// writing, what was verified, and a writable folder would let them add to it.
// Set-id bits are dropped as well (a set-id file is refused outright).
constexpr mode_t kCopiedModeBits = 0755;

[[noreturn]] void refuse(const std::string& reason) {
    throw UpdateVerificationError(reason);
}

std::string errnoText() {
    return std::strerror(errno);
}

bool isListableName(std::string_view name) {
    return name.find_first_of("\t\n") == std::string_view::npos;
}

using EvpContext = UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

EvpContext newSha256() {
    EvpContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        refuse("SHA-256 is not available");
    return context;
}

std::string finishHex(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) refuse("SHA-256 is not available");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0xf]);
    }
    return hex;
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// One pass over the source tree through descriptors, every name opened
// relative to its folder and never through a link, so a tree that changes
// while it is read cannot steer the walk outside it.
class BundleWalker {
  public:
    explicit BundleWalker(bool copying) : copying_(copying), buffer_(kCopyBufferSize) {}

    void walkFolder(int source, int destination, const std::string& prefix, int depth) {
        if (depth > kMaximumDepth) refuse("folders nested too deeply: " + prefix);
        for (const std::string& name : names(source, prefix)) {
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            if (!isListableName(name)) refuse("a name the manifest cannot list: " + relative);
            struct stat status {};
            if (::fstatat(source, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                refuse("cannot read " + relative + ": " + errnoText());
            switch (status.st_mode & S_IFMT) {
                case S_IFDIR:
                    folder(source, destination, name, relative, status, depth);
                    break;
                case S_IFREG:
                    file(source, destination, name, relative, status);
                    break;
                case S_IFLNK:
                    link(source, destination, name, relative, status);
                    break;
                case S_IFCHR:
                case S_IFBLK:
                    refuse("a device: " + relative);
                case S_IFIFO:
                    refuse("a pipe: " + relative);
                case S_IFSOCK:
                    refuse("a socket: " + relative);
                default:
                    refuse("an item of unknown type: " + relative);
            }
        }
    }

    UpdateManifest::Items& items() { return items_; }

  private:
    static std::vector<std::string> names(int folder, const std::string& prefix) {
        // fdopendir takes the descriptor over; the walk keeps its own.
        const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) refuse("cannot read the folder " + prefix + ": " + errnoText());
        const UniqueHandle<DIR, closedir> stream(::fdopendir(copy));
        if (!stream) {
            ::close(copy);
            refuse("cannot read the folder " + prefix + ": " + errnoText());
        }
        std::vector<std::string> found;
        errno = 0;
        while (const dirent* entry = ::readdir(stream.get())) {
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") found.emplace_back(name);
        }
        if (errno != 0) refuse("cannot read the folder " + prefix + ": " + errnoText());
        return found;
    }

    // The item opened must be the one looked at: a swap in between is refused.
    static void requireSame(int fd, const struct stat& looked, const std::string& relative) {
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino ||
            (opened.st_mode & S_IFMT) != (looked.st_mode & S_IFMT))
            refuse("changed while it was read: " + relative);
    }

    void folder(int source, int destination, const std::string& name, const std::string& relative,
                const struct stat& status, int depth) {
        const UniqueFd child(::openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) refuse("cannot read the folder " + relative + ": " + errnoText());
        requireSame(child.get(), status, relative);
        items_[relative] = {UpdateManifest::Kind::folder, {}};
        UniqueFd copy;
        if (copying_) {
            if (::mkdirat(destination, name.c_str(), 0700) != 0)
                refuse("cannot copy the folder " + relative + ": " + errnoText());
            copy.reset(::openat(destination, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!copy) refuse("cannot copy the folder " + relative + ": " + errnoText());
        }
        walkFolder(child.get(), copy.get(), relative, depth + 1);
        if (copying_ && ::fchmod(copy.get(), status.st_mode & kCopiedModeBits) != 0)
            refuse("cannot copy the folder " + relative + ": " + errnoText());
    }

    void file(int source, int destination, const std::string& name, const std::string& relative,
              const struct stat& status) {
        if (status.st_mode & (S_ISUID | S_ISGID)) refuse("a set-id file: " + relative);
        // Non-blocking, so that a pipe swapped in after the look cannot hold the walk.
        const UniqueFd input(
            ::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!input) refuse("cannot read " + relative + ": " + errnoText());
        requireSame(input.get(), status, relative);
        UniqueFd output;
        if (copying_) {
            output.reset(::openat(destination, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!output) refuse("cannot copy " + relative + ": " + errnoText());
        }
        const EvpContext digest = newSha256();
        for (;;) {
            const ssize_t count = ::read(input.get(), buffer_.data(), buffer_.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) refuse("cannot read " + relative + ": " + errnoText());
            if (count == 0) break;
            const auto size = static_cast<std::size_t>(count);
            if (EVP_DigestUpdate(digest.get(), buffer_.data(), size) != 1) refuse("SHA-256 is not available");
            if (copying_ && !writeAll(output.get(), buffer_.data(), size))
                refuse("cannot copy " + relative + ": " + errnoText());
        }
        if (copying_ && ::fchmod(output.get(), status.st_mode & kCopiedModeBits) != 0)
            refuse("cannot copy " + relative + ": " + errnoText());
        items_[relative] = {UpdateManifest::Kind::file, finishHex(digest.get())};
    }

    void link(int source, int destination, const std::string& name, const std::string& relative,
              const struct stat& status) {
        if (status.st_size <= 0 || status.st_size >= PATH_MAX) refuse("cannot read the link " + relative);
        std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = ::readlinkat(source, name.c_str(), target.data(), target.size());
        // A target longer than the look said means the link changed in between.
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            refuse("cannot read the link " + relative);
        target.resize(static_cast<std::size_t>(length));
        if (!isListableName(target)) refuse("a link the manifest cannot list: " + relative);
        if (copying_ && ::symlinkat(target.c_str(), destination, name.c_str()) != 0)
            refuse("cannot copy the link " + relative + ": " + errnoText());
        items_[relative] = {UpdateManifest::Kind::link, std::move(target)};
    }

    bool copying_;
    std::vector<unsigned char> buffer_;
    UpdateManifest::Items items_;
};

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

// Follows each link by name through the bundle's own links, as the system
// would resolve it once the bundle is in place, and refuses any that climbs
// above the bundle's top or names an absolute path. Checking each target on
// its own would miss a ".." taken after a link to a deeper folder.
void requireLinksStayInside(const UpdateManifest::Items& items) {
    for (const auto& [path, item] : items) {
        if (item.kind != UpdateManifest::Kind::link) continue;
        const auto leaves = [&]() { refuse("a link leaves the bundle: " + path + " -> " + item.value); };
        std::vector<std::string> current = components(path);
        current.pop_back();
        if (item.value.starts_with('/')) leaves();
        auto pendingParts = components(item.value);
        std::deque<std::string> pending(pendingParts.begin(), pendingParts.end());
        int hops = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == ".") continue;
            if (part == "..") {
                if (current.empty()) leaves();
                current.pop_back();
                continue;
            }
            current.push_back(std::move(part));
            const auto found = items.find(joined(current));
            if (found == items.end() || found->second.kind != UpdateManifest::Kind::link) continue;
            if (++hops > kMaximumLinkHops) refuse("a loop of links: " + path);
            if (found->second.value.starts_with('/')) leaves();
            current.pop_back();
            const auto more = components(found->second.value);
            pending.insert(pending.begin(), more.begin(), more.end());
        }
    }
}

UniqueFd openTopFolder(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) refuse("cannot open the folder " + path + ": " + errnoText());
    return fd;
}

UpdateManifest::Items walk(const std::string& source, const std::string* destination) {
    const UniqueFd top = openTopFolder(source);
    UniqueFd copy;
    if (destination) {
        if (::mkdir(destination->c_str(), 0700) != 0)
            refuse("cannot make the copy " + *destination + ": " + errnoText());
        copy = openTopFolder(*destination);
    }
    BundleWalker walker(destination != nullptr);
    walker.walkFolder(top.get(), copy.get(), "", 0);
    if (destination) {
        struct stat status {};
        if (::fstat(top.get(), &status) != 0 || ::fchmod(copy.get(), status.st_mode & kCopiedModeBits) != 0)
            refuse("cannot copy the folder " + source + ": " + errnoText());
    }
    requireLinksStayInside(walker.items());
    return std::move(walker.items());
}

const char* kindWord(UpdateManifest::Kind kind) {
    switch (kind) {
        case UpdateManifest::Kind::folder:
            return "dir";
        case UpdateManifest::Kind::file:
            return "file";
        case UpdateManifest::Kind::link:
            return "link";
    }
    return "";
}

bool isDigestHex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isRelativePath(std::string_view path) {
    if (path.empty() || path.starts_with('/') || path.ends_with('/')) return false;
    for (const auto& part : components(path)) {
        if (part == "." || part == "..") return false;
    }
    return path.find("//") == std::string_view::npos;
}

using Bio = UniqueHandle<BIO, BIO_free>;

Bio memoryBio(std::string_view bytes) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) refuse("out of memory");
    return bio;
}

void freeCertificates(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

// The stack only borrows its certificates.
void freeStackOnly(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}

}  // namespace

UpdateManifest::Items UpdateManifest::describe(const std::string& folder) {
    Items items = walk(folder, nullptr);
    items.erase(std::string(kManifestPath));
    items.erase(std::string(kSignaturePath));
    return items;
}

UpdateManifest::Items UpdateManifest::copyDescribing(const std::string& source,
                                                     const std::string& destination) {
    return walk(source, &destination);
}

std::string UpdateManifest::text(const Items& items) {
    std::string text(kHeader);
    text += '\n';
    for (const auto& [path, item] : items) {
        if (!isRelativePath(path) || !isListableName(path) || !isListableName(item.value))
            refuse("cannot list " + path);
        text += kindWord(item.kind);
        text += '\t';
        text += item.kind == Kind::folder ? std::string("-") : item.value;
        text += '\t';
        text += path;
        text += '\n';
    }
    return text;
}

UpdateManifest::Items UpdateManifest::parse(std::string_view text) {
    const auto malformed = [](const std::string& what) { refuse("malformed manifest: " + what); };
    if (!text.starts_with(kHeader) || text.size() == kHeader.size() || text[kHeader.size()] != '\n')
        malformed("no header");
    if (!text.ends_with('\n')) malformed("the last line does not end");
    Items items;
    std::size_t start = kHeader.size() + 1;
    std::string previous;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const auto firstTab = line.find('\t');
        const auto secondTab = firstTab == std::string_view::npos ? firstTab : line.find('\t', firstTab + 1);
        if (secondTab == std::string_view::npos) malformed("a line without three fields");
        const std::string_view kind = line.substr(0, firstTab);
        const std::string_view value = line.substr(firstTab + 1, secondTab - firstTab - 1);
        const std::string path(line.substr(secondTab + 1));
        if (!isRelativePath(path) || !isListableName(path)) malformed("a bad path: " + path);
        if (!items.empty() && path <= previous) malformed("out of order: " + path);
        Item item;
        if (kind == "dir" && value == "-") {
            item = {Kind::folder, {}};
        } else if (kind == "file" && isDigestHex(value)) {
            item = {Kind::file, std::string(value)};
        } else if (kind == "link" && !value.empty()) {
            item = {Kind::link, std::string(value)};
        } else {
            malformed("a bad entry for " + path);
        }
        items.emplace(path, std::move(item));
        previous = path;
    }
    return items;
}

std::vector<uint8_t> UpdateManifest::sign(std::string_view manifest, std::string_view keyPEM,
                                          std::string_view certificatesPEM) {
    const Bio keyBio = memoryBio(keyPEM);
    const UniqueHandle<EVP_PKEY, EVP_PKEY_free> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) refuse("no private key in the key file");
    const Bio certificateBio = memoryBio(certificatesPEM);
    const UniqueHandle<X509, X509_free> signer(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!signer) refuse("no certificate in the certificate file");
    if (X509_check_private_key(signer.get(), key.get()) != 1)
        refuse("the key does not belong to the certificate");
    const UniqueHandle<STACK_OF(X509), freeCertificates> chain(sk_X509_new_null());
    if (!chain) refuse("out of memory");
    while (X509* certificate = PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)) {
        if (!sk_X509_push(chain.get(), certificate)) {
            X509_free(certificate);
            refuse("out of memory");
        }
    }
    const Bio content = memoryBio(manifest);
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(signer.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) refuse("signing the manifest failed");
    const Bio output(BIO_new(BIO_s_mem()));
    if (!output || i2d_CMS_bio(output.get(), cms.get()) != 1) refuse("signing the manifest failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(output.get(), &data);
    return {reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size};
}

void UpdateManifest::verifySignature(std::string_view manifest, std::span<const uint8_t> signature,
                                     const std::vector<SecCertificateRef>& anchors) {
    const unsigned char* cursor = signature.data();
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms || cursor != signature.data() + signature.size())
        refuse("the manifest's signature is not a CMS signature");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        refuse("the manifest's signature is not a detached signature");
    // The chain is judged below against the update anchors alone, not the
    // system's authorities and not by the e-mail purpose CMS assumes.
    const Bio content = memoryBio(manifest);
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        refuse("the manifest's signature does not match the manifest");
    const UniqueHandle<STACK_OF(X509), freeStackOnly> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) refuse("the manifest's signature has no signer");
    const UniqueHandle<STACK_OF(X509), freeCertificates> carried(CMS_get1_certs(cms.get()));
    std::vector<SecCertificateRef> intermediates;
    for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
        X509* certificate = sk_X509_value(carried.get(), i);
        if (X509_up_ref(certificate) == 1) intermediates.push_back(SecCertificate::adopt(certificate));
    }
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        X509* certificate = sk_X509_value(signers.get(), i);
        if (X509_up_ref(certificate) != 1) refuse("out of memory");
        SecTrust trust(SecCertificate::adopt(certificate), intermediates);
        trust.setAnchorCertificates(anchors);
        if (!trust.evaluate()) refuse("the manifest's signer does not chain to an update anchor");
    }
}

std::string UpdateManifest::sha256Hex(std::span<const uint8_t> bytes) {
    const EvpContext digest = newSha256();
    if (EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size()) != 1) refuse("SHA-256 is not available");
    return finishHex(digest.get());
}

}  // namespace qm
