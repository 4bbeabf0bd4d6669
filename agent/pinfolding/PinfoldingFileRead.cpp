#include "agent/pinfolding/PinfoldingFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "platform/root/UniqueFd.h"
#include "shared/files/HashUtils.h"

namespace qm {

namespace {

int64_t nanosecondsOfTime(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

BaselineFileIdentity identityOfStatus(const struct stat& status) {
    return {static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
            static_cast<int64_t>(status.st_size), nanosecondsOfTime(status.st_mtim),
            nanosecondsOfTime(status.st_ctim)};
}

std::optional<BaselineFileIdentity> identityOfDescriptor(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return identityOfStatus(status);
}

// What the MD5 of a file of that declared size reads of it: its head and
// tail blocks when declared large, else the whole file as it was opened.
uint64_t bytesReadForMD5(int64_t declaredSize, int64_t openedSize) {
    if (declaredSize > HashUtils::largeFileLimit) return 2 * static_cast<uint64_t>(HashUtils::largeFileLimit);
    return static_cast<uint64_t>(std::max<int64_t>(openedSize, 0));
}

}  // namespace

const CDHash* pinfoldingCodeHash(const std::optional<CDHash>& cdhash) {
    return cdhash && !isUnsignedProcessCDHash(cdhash->container()) ? &*cdhash : nullptr;
}

std::optional<std::string> pinfoldingMD5OfDescriptor(const std::string& /*filePath*/, int descriptor,
                                                     int64_t declaredSize, uint64_t limit) {
    // The descriptor's own entry opens the very file it holds, whatever the
    // path names by now.
    return HashUtils::md5("/proc/self/fd/" + std::to_string(descriptor), declaredSize, limit);
}

std::string PinfoldingFileRead::binding() const {
    if (!isRead() || !opened) return {};
    std::array<char, 5 * 17> text{};
    char* at = text.data();
    char* const end = text.data() + text.size();
    for (const int64_t field :
         {opened->device, opened->inode, opened->size, opened->modificationTimeNs, opened->changeTimeNs}) {
        *at++ = '/';
        at = std::to_chars(at, end, static_cast<uint64_t>(field), 16).ptr;
    }
    return std::string(text.data(), at);
}

PinfoldingFileRead pinfoldingReadFile(CertificateAndHashCache& hashes, const std::string& path,
                                      int64_t declaredSize, const PinfoldingDescriptorMD5& md5) {
    using Outcome = PinfoldingFileRead::Outcome;
    PinfoldingFileRead read;
    // A file unchanged since the hash cache recorded its MD5 needs no read,
    // and a look at its path says so in one call where an open takes three:
    // nothing of its content is taken here that was not read from it.
    if (md5) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (declaredSize <= 0 || status.st_size == declaredSize)) {
            const BaselineFileIdentity identity = identityOfStatus(status);
            if (auto recorded = pinfoldingRecordedMD5(hashes, path, declaredSize, identity)) {
                read.opened = identity;
                read.md5 = std::move(recorded);
                read.outcome = Outcome::read;
                return read;
            }
        }
    }
    // Non-blocking: a lease, a lock or a pipe at the path never holds the
    // decision; such a file is one that cannot be read.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return read;
    read.opened = identityOfDescriptor(file.get());
    if (!read.opened) return read;
    // A record without a size (none is ever empty that runs) names no size
    // to hold the file to; the read is then held to the decision's bound.
    if (declaredSize > 0 && read.opened->size != declaredSize) {
        read.outcome = Outcome::changed;
        return read;
    }
    if (!md5) {
        read.outcome = Outcome::read;
        return read;
    }
    if (auto recorded = pinfoldingRecordedMD5(hashes, path, declaredSize, *read.opened)) {
        read.md5 = std::move(recorded);
        read.outcome = Outcome::read;
        return read;
    }
    const uint64_t bytes = bytesReadForMD5(declaredSize, read.opened->size);
    if (bytes > static_cast<uint64_t>(HashUtils::decisionHashLimit)) return read;
    QMUserWorkLanes::Decision* const decision = QMUserWorkLanes::Decision::current();
    const std::optional<QMUserWorkLanes::Slot> slot =
        decision ? decision->enterHeavyWork(bytes) : std::nullopt;
    if (decision && !slot) {
        read.outcome = Outcome::refused;
        return read;
    }
    auto text = md5(path, file.get(), declaredSize, static_cast<uint64_t>(HashUtils::decisionHashLimit));
    if (!text) return read;
    // Written while it was read: the digest may mix two contents.
    if (identityOfDescriptor(file.get()) != read.opened) {
        read.outcome = Outcome::changed;
        return read;
    }
    read.md5 = MD5Hash::fromHexStrWithoutSizeCheck(std::move(*text));
    read.outcome = Outcome::read;
    return read;
}

std::string pinfoldingCompleteFromOneRead(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                          const FileInstallStorage& fileInstalls) {
    const CDHash* const cdhash = pinfoldingCodeHash(event.executableHashInfo().cdhash);
    PinfoldingFileRead read = pinfoldingReadFile(
        hashes, event.path(), event.fileSize(),
        cdhash ? PinfoldingDescriptorMD5() : PinfoldingDescriptorMD5(pinfoldingMD5OfDescriptor));
    if (!read.isRead()) {
        pinfoldingForgetContent(event);
        return {};
    }
    completePinfoldingProcessEvent(event, hashes, fileInstalls, PinfoldingFileLook{read.opened, read.md5});
    // The hash cache reads the file at the path again: another file there by
    // now lent the decision its digests.
    if (BaselineFileIdentity::of(event.path()) != read.opened) {
        pinfoldingForgetContent(event);
        return {};
    }
    if (cdhash) return std::string(cdhash->container());
    return std::string(read.md5->container()) + read.binding();
}

}  // namespace qm
