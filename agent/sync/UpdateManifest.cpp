/*
 * Describes a bundle as a sorted text manifest, signs and verifies that text, and copies a bundle
 * while holding it to the manifest. One walker serves both describing and copying, so both see a
 * tree by the same rules. Links are judged separately, over the whole list of items, because where
 * one leads can depend on others. The signature covers the manifest's text, and the manifest's
 * digests, sizes and link targets cover the bundle. Whatever does not fit ends in an exception
 * that carries the reason.
 */
#include "agent/sync/UpdateManifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <set>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/QMDetachedCMS.h"
#include "platform/security/codesign/SecTrust.h"

namespace qm {
namespace {

// Deeper than any real bundle; the walk recurses once per level, and the
// folder it walks is chosen by whoever asks for the update.
constexpr int kMaximumDepth = 128;
// More links followed through one another than this is taken for a loop.
constexpr int kMaximumLinkHops = 40;
// 65536 bytes, the most that one read takes.
constexpr std::size_t kCopyBufferSize = 1 << 16;
// The permission bits a copied item keeps of its source's. The copy is moved
// into place before the installed bundle's own modes are put back on it: a
// group- or world-writable item would let anyone change, or keep open for
// writing, what was verified, and a writable folder would let them add to it.
// Set-id bits are dropped as well (a set-id file is refused outright).
constexpr mode_t kCopiedModeBits = 0755;

// Never returns, so the code after a call may rely on the condition it checked.
[[noreturn]] void refuse(const std::string& reason) {
    throw UpdateVerificationError(reason);
}

// Reads errno as it is now, so it belongs right after the failed system call.
std::string errnoText() {
    return std::strerror(errno);
}

// Tab separates the fields of a manifest line and newline ends it, so a name holding either would
// read back as something else. Paths and link targets are held to the same rule.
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

// Ends the digest, so the context takes no more data afterwards. The high half of each byte comes
// first: 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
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

// A write may take only part of the bytes, so it goes on from where the last one ended. An
// interrupted write is repeated; one that takes nothing counts as a failure, since repeating it
// might never end.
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
// while it is read cannot steer the walk outside it. Describing, it lists
// what it finds; copying, the manifest's items decide what is copied, and an
// item is judged against its entry before a byte of it is written.
class BundleWalker {
  public:
    // Leaves listed_ null, which is what makes this a describing walk.
    BundleWalker() : buffer_(kCopyBufferSize) {}
    // Keeps pointers to both maps, so they must outlive the walker.
    BundleWalker(const UpdateManifest::Items& listed, const std::map<std::string, std::string>& written)
        : listed_(&listed), written_(&written), buffer_(kCopyBufferSize) {}

    // Both folders come as open descriptors; `destination` is not used when describing. `prefix`
    // is the folder's path from the bundle's top, empty for the top itself, and `depth` is 0
    // there.
    void walkFolder(int source, int destination, const std::string& prefix, int depth) {
        if (depth > kMaximumDepth) refuse("folders nested too deeply: " + prefix);
        for (const std::string& name : names(source, prefix)) {
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // Refused and not skipped: leaving it out would give a manifest that says nothing
            // about an item the bundle has.
            if (!isListableName(name)) refuse("a name the manifest cannot list: " + relative);
            // Put in from what was verified, never read again from the source.
            if (copying() && written_->contains(relative)) continue;
            // Looks at a link itself, not at its target. The item opened later is compared with
            // this look.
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
        // Done before folder() sets the copy's final mode, which may not allow new files. Names
        // from `written` were skipped in the loop, so nothing has been created under them.
        if (copying()) writeFiles(destination, prefix);
    }

    // After a copying walk: every item listed was found, every file to write written.
    void requireComplete() const {
        // The walk refuses items that are not listed; this refuses listed ones it never met, so
        // together the two sets must match. A path in both maps is skipped by the walk and so
        // fails here: `listed` must not name a file that is given as bytes.
        for (const auto& [path, item] : *listed_) {
            if (!items_.contains(path)) refuse("an item of the manifest is missing: " + path);
        }
        // A file is placed only when the walk reaches its folder. With "a/b/c" to write and no
        // "a/b" in the bundle, nothing would have reported the loss.
        for (const auto& [path, bytes] : *written_) {
            if (!placed_.contains(path)) refuse("the manifest lists no folder for " + path);
        }
    }

    // Not const, so that describeFolder can move the result out.
    UpdateManifest::Items& items() { return items_; }

  private:
    bool copying() const { return listed_ != nullptr; }

    static std::vector<std::string> names(int folder, const std::string& prefix) {
        // fdopendir takes the descriptor over; the walk keeps its own.
        const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) refuse("cannot read the folder " + prefix + ": " + errnoText());
        const UniqueHandle<DIR, closedir> stream(::fdopendir(copy));
        if (!stream) {
            ::close(copy);
            refuse("cannot read the folder " + prefix + ": " + errnoText());
        }
        // The copy shares its position with the walk's descriptor.
        ::rewinddir(stream.get());
        std::vector<std::string> found;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // has to be zero beforehand.
        errno = 0;
        while (const dirent* entry = ::readdir(stream.get())) {
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") found.emplace_back(name);
        }
        if (errno != 0) refuse("cannot read the folder " + prefix + ": " + errnoText());
        return found;
    }

    // The manifest's entry for an item about to be copied, which must be of
    // the same kind; none when describing.
    const UpdateManifest::Item* entry(const std::string& relative, UpdateManifest::Kind kind) const {
        if (!copying()) return nullptr;
        const auto found = listed_->find(relative);
        // An item the manifest does not know stops the whole copy; it is not just left out.
        if (found == listed_->end()) refuse("an item not in the manifest: " + relative);
        if (found->second.kind != kind) refuse("an item differs from the manifest: " + relative);
        return &found->second;
    }

    // The item opened must be the one looked at: a swap in between is refused.
    static void requireSame(int fd, const struct stat& looked, const std::string& relative) {
        struct stat opened {};
        // Device and inode together name a file. The type is compared too, since an inode number
        // can be given out again once its file is deleted.
        if (::fstat(fd, &opened) != 0 || opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino ||
            (opened.st_mode & S_IFMT) != (looked.st_mode & S_IFMT))
            refuse("changed while it was read: " + relative);
    }

    void folder(int source, int destination, const std::string& name, const std::string& relative,
                const struct stat& status, int depth) {
        // Only the refusals matter here; a folder's entry has no content to compare.
        entry(relative, UpdateManifest::Kind::folder);
        const UniqueFd child(::openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) refuse("cannot read the folder " + relative + ": " + errnoText());
        requireSame(child.get(), status, relative);
        items_[relative] = {UpdateManifest::Kind::folder, {}};
        UniqueFd copy;
        if (copying()) {
            // Open to the owner alone while it is filled, whatever the source's mode says.
            if (::mkdirat(destination, name.c_str(), 0700) != 0)
                refuse("cannot copy the folder " + relative + ": " + errnoText());
            copy.reset(::openat(destination, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!copy) refuse("cannot copy the folder " + relative + ": " + errnoText());
        }
        walkFolder(child.get(), copy.get(), relative, depth + 1);
        // Set last: a source folder of mode 0555 copied with its mode at once would refuse its own
        // files. The mask turns 0775 into 0755 and leaves 0555 as it is.
        if (copying() && ::fchmod(copy.get(), status.st_mode & kCopiedModeBits) != 0)
            refuse("cannot copy the folder " + relative + ": " + errnoText());
    }

    void file(int source, int destination, const std::string& name, const std::string& relative,
              const struct stat& status) {
        if (status.st_mode & (S_ISUID | S_ISGID)) refuse("a set-id file: " + relative);
        const UpdateManifest::Item* listed = entry(relative, UpdateManifest::Kind::file);
        const auto differs = [&]() { refuse("an item differs from the manifest: " + relative); };
        // A wrong size is known without reading, so it is refused before anything is opened or
        // created.
        if (listed && static_cast<std::uint64_t>(status.st_size) != listed->size) differs();
        // Non-blocking, so that a pipe swapped in after the look cannot hold the walk.
        const UniqueFd input(
            ::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!input) refuse("cannot read " + relative + ": " + errnoText());
        requireSame(input.get(), status, relative);
        UniqueFd output;
        if (copying()) {
            // O_EXCL makes a name that already exists in the copy a failure, so nothing there is
            // overwritten or written through. The file stays private to the owner until its final
            // mode is set.
            output.reset(::openat(destination, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!output) refuse("cannot copy " + relative + ": " + errnoText());
        }
        const EvpContext digest = newSha256();
        // A file growing while it is copied is read one byte past its listed
        // size, enough to know that it differs.
        const std::uint64_t limit = listed ? listed->size + 1 : std::numeric_limits<std::uint64_t>::max();
        // With a listed size of 10 the limit is 11. A source that has grown to 12 bytes yields 11
        // in the first read, and the total of 11 is refused. When describing there is no listed
        // size and the file is read to its end.
        std::uint64_t total = 0;
        while (total < limit) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit - total));
            const ssize_t count = ::read(input.get(), buffer_.data(), want);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) refuse("cannot read " + relative + ": " + errnoText());
            if (count == 0) break;
            const auto size = static_cast<std::size_t>(count);
            total += size;
            // Checked before hashing and writing, so the surplus never reaches the copy.
            if (listed && total > listed->size) differs();
            if (EVP_DigestUpdate(digest.get(), buffer_.data(), size) != 1) refuse("SHA-256 is not available");
            if (copying() && !writeAll(output.get(), buffer_.data(), size))
                refuse("cannot copy " + relative + ": " + errnoText());
        }
        std::string hex = finishHex(digest.get());
        // Catches a file that ended early as well as changed content. The digest is known only
        // after the last byte, so by now the bytes are already in the copy, still with mode 0600.
        if (listed && (total != listed->size || hex != listed->value)) differs();
        if (copying() && ::fchmod(output.get(), status.st_mode & kCopiedModeBits) != 0)
            refuse("cannot copy " + relative + ": " + errnoText());
        // Records the number of bytes read and hashed, not the size from the look, so size and
        // digest describe the same bytes.
        items_[relative] = {UpdateManifest::Kind::file, std::move(hex), total};
    }

    void link(int source, int destination, const std::string& name, const std::string& relative,
              const struct stat& status) {
        // Keeps the size used for the buffer within what a link's target can have.
        if (status.st_size <= 0 || status.st_size >= PATH_MAX) refuse("cannot read the link " + relative);
        // One byte more than the look reported, to make growth visible: for a size of 5 the buffer
        // holds 6, and a result of 6 means the target is now longer.
        std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = ::readlinkat(source, name.c_str(), target.data(), target.size());
        // A target longer than the look said means the link changed in between.
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            refuse("cannot read the link " + relative);
        target.resize(static_cast<std::size_t>(length));
        // Only absolute targets are judged here. One that climbs out through ".." needs the other
        // items and is left to linksStayInside.
        if (target.starts_with('/')) refuse("a link leaves the bundle: " + relative + " -> " + target);
        if (!isListableName(target)) refuse("a link the manifest cannot list: " + relative);
        if (const auto* listed = entry(relative, UpdateManifest::Kind::link);
            listed && listed->value != target)
            refuse("an item differs from the manifest: " + relative);
        // The target is copied as it stands and need not exist in the copy yet.
        if (copying() && ::symlinkat(target.c_str(), destination, name.c_str()) != 0)
            refuse("cannot copy the link " + relative + ": " + errnoText());
        items_[relative] = {UpdateManifest::Kind::link, std::move(target)};
    }

    // The files given as bytes whose folder is `prefix`, into its copy.
    void writeFiles(int destination, const std::string& prefix) {
        // Goes through all the files for each folder and picks those directly in it: "a/b/c"
        // belongs to prefix "a/b" under the name "c", and a path without a slash belongs to the
        // top, whose prefix is empty.
        for (const auto& [path, bytes] : *written_) {
            const auto slash = path.rfind('/');
            const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
            if (folder != prefix) continue;
            const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
            const UniqueFd output(::openat(destination, name.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            // These files have no source to take a mode from, so they all get 0644.
            if (!output ||
                !writeAll(output.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
                ::fchmod(output.get(), 0644) != 0)
                refuse("cannot copy " + path + ": " + errnoText());
            placed_.insert(path);
        }
    }

    // Null when describing; copying() rests on this.
    const UpdateManifest::Items* listed_ = nullptr;
    const std::map<std::string, std::string>* written_ = nullptr;
    std::vector<unsigned char> buffer_;
    // What the walk has found, by path from the top: the result when describing, the proof of
    // completeness when copying.
    UpdateManifest::Items items_;
    // The paths from `written` that have been put into the copy.
    std::set<std::string> placed_;
};

// Splits at slashes and drops empty parts, so "a//b/" gives "a" and "b". Callers that care about
// doubled or trailing slashes have to look for them themselves.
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
void linksStayInside(const UpdateManifest::Items& items) {
    for (const auto& entry : items) {
        // Named, not bound: clang 14 refuses a lambda that captures a structured binding.
        const std::string& path = entry.first;
        const UpdateManifest::Item& item = entry.second;
        if (item.kind != UpdateManifest::Kind::link) continue;
        const auto leaves = [&]() { refuse("a link leaves the bundle: " + path + " -> " + item.value); };
        // The folder reached so far, beginning with the one that holds the link, since a relative
        // target counts from there. The path must have at least one part for the pop below.
        std::vector<std::string> current = components(path);
        current.pop_back();
        if (item.value.starts_with('/')) leaves();
        auto pendingParts = components(item.value);
        std::deque<std::string> pending(pendingParts.begin(), pendingParts.end());
        int hops = 0;
        // Take "a/b/s" pointing to "../.." and "a/b/t" pointing to "s/..". By its text alone the
        // second stays in "a/b". Here "s" is replaced by its target, which leaves three ".." to
        // take from "a/b": two reach the top and the third is refused.
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == ".") continue;
            if (part == "..") {
                // An empty list is the bundle's top, so one more step up would leave it.
                if (current.empty()) leaves();
                current.pop_back();
                continue;
            }
            current.push_back(std::move(part));
            const auto found = items.find(joined(current));
            // Anything but a link is taken as an ordinary step. That includes names not in the
            // manifest, so a link to nothing is accepted as long as it stays inside.
            if (found == items.end() || found->second.kind != UpdateManifest::Kind::link) continue;
            // Counted anew for each link checked. Two links that name each other would keep the
            // queue filled for ever; the 41st hop ends it.
            if (++hops > kMaximumLinkHops) refuse("a loop of links: " + path);
            if (found->second.value.starts_with('/')) leaves();
            // The link's own name comes off, because its target counts from the folder that holds
            // it. The target's parts then go before those still waiting, as they have to be
            // resolved first.
            current.pop_back();
            const auto more = components(found->second.value);
            pending.insert(pending.begin(), more.begin(), more.end());
        }
    }
}

// The walk has no destination here, hence the -1. The links are judged after it, when every item
// is known.
UpdateManifest::Items describeFolder(const std::string& path) {
    const UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) refuse("cannot open the folder " + path + ": " + errnoText());
    BundleWalker walker;
    walker.walkFolder(top.get(), -1, "", 0);
    linksStayInside(walker.items());
    return std::move(walker.items());
}

// parse compares against these same words, so both have to change together.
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

// A size as the manifest writes it: decimal, no sign, no leading zero, within off_t.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    // Gives each size a single spelling: "0" passes, "007" and an empty field do not.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t size = 0;
    // from_chars takes no sign for an unsigned type and reports overflow. It stops quietly at the
    // first other character, so the end is compared too, which refuses "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() ||
        size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::nullopt;
    return size;
}

// Empty fields are kept, so a line with two tabs always gives three. The parts point into `line`
// and are valid only as long as its text is.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        // Without a further tab the length comes out larger than the rest of the line, and substr
        // cuts it to what is there.
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) return parts;
        start = tab + 1;
    }
}

// Lower case only: digests are compared as text with what finishHex writes, so an upper-case one
// could never match.
bool isDigestHex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Allows one spelling for each path. Were "a//b" or "./a" accepted, the same item could be listed
// twice and lookups by path would miss it.
bool isRelativePath(std::string_view path) {
    if (path.empty() || path.starts_with('/') || path.ends_with('/')) return false;
    for (const auto& part : components(path)) {
        if (part == "." || part == "..") return false;
    }
    // components() drops empty parts, so a doubled slash has to be looked for in the path itself.
    return path.find("//") == std::string_view::npos;
}

using Bio = UniqueHandle<BIO, BIO_free>;

// The BIO reads straight from `bytes` and keeps no copy, so they must outlive it.
Bio memoryBio(std::string_view bytes) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) refuse("out of memory");
    return bio;
}

// Drops the references to the certificates along with the stack, for stacks that own theirs.
void freeCertificates(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

// The stack only borrows its certificates.
void freeStackOnly(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}

}  // namespace

// The manifest and its signature are left out of the result, as neither can be listed in the text
// they are made from. The walk and the link check have still covered both.
UpdateManifest::Items UpdateManifest::describe(const std::string& folder) {
    Items items = describeFolder(folder);
    items.erase(std::string(kManifestPath));
    items.erase(std::string(kSignaturePath));
    return items;
}

// `destination` must not exist yet, and `source` stays open for the caller. On a refusal, whatever
// was copied so far is left where it is, so the copy may be used only after a normal return.
void UpdateManifest::copyListed(int source, const std::string& destination, const Items& listed,
                                const std::map<std::string, std::string>& written) {
    // Judged on the list alone, before anything is created on disk.
    requireLinksStayInside(listed);
    // The copy sits in a folder only this process's user may enter; its own
    // path is never part of a reason, which others may read.
    if (::mkdir(destination.c_str(), 0700) != 0) refuse("cannot make the copy: " + errnoText());
    const UniqueFd copy(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy) refuse("cannot make the copy: " + errnoText());
    BundleWalker walker(listed, written);
    walker.walkFolder(source, copy.get(), "", 0);
    walker.requireComplete();
    struct stat status {};
    // The top folder has no entry of its own and is not handled by folder(), so its mode is set
    // here, after all its content.
    if (::fstat(source, &status) != 0 || ::fchmod(copy.get(), status.st_mode & kCopiedModeBits) != 0)
        refuse("cannot copy the bundle's folder: " + errnoText());
}

void UpdateManifest::requireLinksStayInside(const Items& items) {
    linksStayInside(items);
}

// Writes a header line and then one line per item: kind, value, size for files only, and path,
// with a tab between them. parse takes the lines only in ascending path order, so the map has to
// yield them that way.
std::string UpdateManifest::text(const Items& items) {
    std::string text(kHeader);
    text += '\n';
    for (const auto& [path, item] : items) {
        // Holds items from any origin to what parse accepts for paths, and keeps separators out of
        // the values.
        if (!isRelativePath(path) || !isListableName(path) || !isListableName(item.value))
            refuse("cannot list " + path);
        text += kindWord(item.kind);
        text += '\t';
        text += item.kind == Kind::folder ? std::string("-") : item.value;
        text += '\t';
        if (item.kind == Kind::file) {
            text += std::to_string(item.size);
            text += '\t';
        }
        text += path;
        text += '\n';
    }
    return text;
}

// Accepts one spelling for each entry and refuses everything else. A link's target only has to be
// non-empty here; whether it stays in the bundle is for requireLinksStayInside to say.
UpdateManifest::Items UpdateManifest::parse(std::string_view text) {
    const auto malformed = [](const std::string& what) { refuse("malformed manifest: " + what); };
    // Comes before the general header check so that a manifest of another version gets a reason of
    // its own.
    if (!text.starts_with(kHeader) && text.starts_with("quillmark-update-manifest "))
        malformed("another version than 2");
    if (!text.starts_with(kHeader) || text.size() == kHeader.size() || text[kHeader.size()] != '\n')
        malformed("no header");
    // Lets the loop count on finding a newline for every line. A text of just the header line
    // passes and gives no items.
    if (!text.ends_with('\n')) malformed("the last line does not end");
    Items items;
    std::size_t start = kHeader.size() + 1;
    std::string previous;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const auto parts = fields(line);
        if (parts.size() < 3) malformed("a line without three fields");
        const std::string_view kind = parts[0];
        const std::string_view value = parts[1];
        // The path is the last field for every kind, although files have four fields and the
        // others three. The exact number is checked with the kind below.
        const std::string path(parts.back());
        if (!isRelativePath(path) || !isListableName(path)) malformed("a bad path: " + path);
        // Strictly ascending, so a repeated path is refused along with a misplaced one. The first
        // line has nothing before it to compare with.
        if (!items.empty() && path <= previous) malformed("out of order: " + path);
        Item item;
        if (kind == "dir" && parts.size() == 3 && value == "-") {
            item = {Kind::folder, {}};
        } else if (kind == "file" && parts.size() == 4 && isDigestHex(value) && parseSize(parts[2])) {
            item = {Kind::file, std::string(value), *parseSize(parts[2])};
        } else if (kind == "link" && parts.size() == 3 && !value.empty()) {
            item = {Kind::link, std::string(value)};
        } else {
            malformed("a bad entry for " + path);
        }
        items.emplace(path, std::move(item));
        previous = path;
    }
    return items;
}

// The first certificate in the PEM text must be the signer's; those after it go into the signature
// as its chain. Returns the detached signature in DER form.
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
    // Otherwise a wrong pair of files would show up only when the signature is verified.
    if (X509_check_private_key(signer.get(), key.get()) != 1)
        refuse("the key does not belong to the certificate");
    const UniqueHandle<STACK_OF(X509), freeCertificates> chain(sk_X509_new_null());
    if (!chain) refuse("out of memory");
    while (X509* certificate = PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)) {
        // The stack owns a certificate only once the push has worked; until then it has to be
        // freed here.
        if (!sk_X509_push(chain.get(), certificate)) {
            X509_free(certificate);
            refuse("out of memory");
        }
    }
    const Bio content = memoryBio(manifest);
    // Detached leaves the manifest out of the signature. Binary signs its bytes as they are, where
    // CMS would otherwise turn line ends into the mail form.
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(signer.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) refuse("signing the manifest failed");
    const Bio output(BIO_new(BIO_s_mem()));
    if (!output || i2d_CMS_bio(output.get(), cms.get()) != 1) refuse("signing the manifest failed");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied into the result before
    // `output` is freed.
    const long size = BIO_get_mem_data(output.get(), &data);
    return {reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size};
}

// Three things must hold: the signature fits these exact bytes, every signer's certificate allows
// code signing, and every signer chains to one of the anchors. It returns nothing and throws at
// the first that fails.
void UpdateManifest::verifySignature(std::string_view manifest, std::span<const uint8_t> signature,
                                     const std::vector<SecCertificateRef>& anchors) {
    const unsigned char* cursor = signature.data();
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    // The cursor stops where the CMS structure ends, so bytes appended after it are refused too.
    if (!cms || cursor != signature.data() + signature.size())
        refuse("the manifest's signature is not a CMS signature");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        refuse("the manifest's signature is not a detached signature");
    // The chain is judged below against the update anchors alone, not the
    // system's authorities and not by the e-mail purpose CMS assumes.
    if (!cmsSignersSignedContent(cms.get(),
                                 {reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()}))
        refuse("the manifest's signature does not match the manifest");
    // Asked for after the content check, since the signers are known only once their certificates
    // have been matched to the signature.
    const UniqueHandle<STACK_OF(X509), freeStackOnly> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) refuse("the manifest's signature has no signer");
    // This call adds a reference to each certificate, unlike the one for the signers, so these are
    // freed together with the stack.
    const UniqueHandle<STACK_OF(X509), freeCertificates> carried(CMS_get1_certs(cms.get()));
    std::vector<SecCertificateRef> intermediates;
    for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
        X509* certificate = sk_X509_value(carried.get(), i);
        // Adopting takes over one reference, and the stack keeps its own. These certificates can
        // only help to build a chain; being carried in the signature does not make one an anchor.
        if (X509_up_ref(certificate) == 1) intermediates.push_back(SecCertificate::adopt(certificate));
    }
    // Every signer has to pass; a good one does not make up for another that fails.
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        X509* certificate = sk_X509_value(signers.get(), i);
        // A certificate its authority issued for other uses (a web server's,
        // a mail signer's) does not vouch for code, even from a trusted authority.
        if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0 ||
            (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0)
            refuse("the manifest's signer's certificate does not allow code signing");
        if (X509_up_ref(certificate) != 1) refuse("out of memory");
        SecTrust trust(SecCertificate::adopt(certificate), intermediates);
        trust.setAnchorCertificates(anchors);
        if (!trust.evaluate()) refuse("the manifest's signer does not chain to an update anchor");
    }
}

// Reads the signers' organizational unit and checks neither content nor chain, so the name proves
// nothing until verifySignature has accepted the same signature.
std::string UpdateManifest::signerTeamIdentifier(std::span<const uint8_t> signature) {
    const unsigned char* cursor = signature.data();
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms || cursor != signature.data() + signature.size())
        refuse("the manifest's signature is not a CMS signature");
    // The signers' certificates, found among those the signature carries.
    if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0) refuse("the manifest's signer cannot be found");
    const UniqueHandle<STACK_OF(X509), freeStackOnly> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) refuse("the manifest's signature has no signer");
    std::optional<std::string> team;
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        const X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers.get(), i));
        std::string unit;
        // Searching from -1 finds the first such entry. A signer without one keeps an empty unit.
        const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
        if (index >= 0) {
            const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            unsigned char* text = nullptr;
            // Allocates the text, whatever encoding the certificate uses, so it is freed once
            // copied.
            const int length = ASN1_STRING_to_UTF8(&text, data);
            if (length < 0) refuse("the manifest's signer names no readable team");
            unit.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
            OPENSSL_free(text);
        }
        // An empty unit counts as a team here: one signer with a unit and one without are refused
        // as different.
        if (team && *team != unit) refuse("the manifest's signers name different teams");
        team = unit;
    }
    // Set for certain, as there was at least one signer. It is empty when none of them names a
    // unit, which a caller has to tell from a real team.
    return *team;
}

// Gives the same lower-case form as the manifest's file digests, so the two can be compared as
// text.
std::string UpdateManifest::sha256Hex(std::span<const uint8_t> bytes) {
    const EvpContext digest = newSha256();
    if (EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size()) != 1) refuse("SHA-256 is not available");
    return finishHex(digest.get());
}

}  // namespace qm
