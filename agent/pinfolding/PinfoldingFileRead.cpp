#include "agent/pinfolding/PinfoldingFileRead.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "shared/files/HashUtils.h"

namespace qm {

namespace {

// The descriptor's status now, none unless it is still a regular file.
std::optional<BaselineFileIdentity> identityOfDescriptor(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return BaselineFileIdentity::of(status);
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
    return HashUtils::md5OfOpened(descriptor, declaredSize, limit);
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

PinfoldingFileRead pinfoldingReadFile(QMESOpenedFile& file, CertificateAndHashCache& hashes,
                                      const std::string& path, const es_stat_t* named, int64_t declaredSize,
                                      const PinfoldingDescriptorMD5& md5) {
    using Outcome = PinfoldingFileRead::Outcome;
    PinfoldingFileRead read;
    file.open(path, named);
    if (file.state() == QMESOpenedFile::State::unreadable) return read;
    read.opened = BaselineFileIdentity::of(file.status());
    if (file.state() == QMESOpenedFile::State::swapped) {
        read.outcome = Outcome::changed;
        return read;
    }
    // A record without a size (none is ever empty that runs) names no size
    // to hold the file to; the read is then held to the decision's bound.
    if (!named && declaredSize > 0 && read.opened->size != declaredSize) {
        read.outcome = Outcome::changed;
        return read;
    }
    const auto readAs = [&](std::optional<MD5Hash> digest) {
        read.md5 = std::move(digest);
        read.descriptor = file.descriptor();
        read.outcome = Outcome::read;
        return read;
    };
    if (!md5) return readAs(std::nullopt);
    if (auto recorded = pinfoldingRecordedMD5(hashes, path, declaredSize, *read.opened))
        return readAs(std::move(recorded));
    const uint64_t bytes = bytesReadForMD5(declaredSize, read.opened->size);
    if (bytes > static_cast<uint64_t>(HashUtils::decisionHashLimit)) return read;
    QMUserWorkLanes::Decision* const decision = QMUserWorkLanes::Decision::current();
    const std::optional<QMUserWorkLanes::Slot> slot =
        decision ? decision->enterHeavyWork(bytes) : std::nullopt;
    if (decision && !slot) {
        read.outcome = Outcome::refused;
        return read;
    }
    auto text =
        md5(path, file.descriptor(), declaredSize, static_cast<uint64_t>(HashUtils::decisionHashLimit));
    if (!text) return read;
    // Written while it was read: the digest may mix two contents.
    if (identityOfDescriptor(file.descriptor()) != read.opened) {
        read.outcome = Outcome::changed;
        return read;
    }
    return readAs(MD5Hash::fromHexStrWithoutSizeCheck(std::move(*text)));
}

std::string pinfoldingCompleteFromOneRead(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                          const FileInstallStorage& fileInstalls) {
    const CDHash* const cdhash = pinfoldingCodeHash(event.executableHashInfo().cdhash);
    // The process's record names no status of its file: its size alone holds
    // the read to what the record declares.
    QMESOpenedFile file;
    PinfoldingFileRead read = pinfoldingReadFile(
        file, hashes, event.path(), nullptr, event.fileSize(),
        cdhash ? PinfoldingDescriptorMD5() : PinfoldingDescriptorMD5(pinfoldingMD5OfDescriptor));
    if (!read.isRead()) {
        pinfoldingForgetContent(event);
        return {};
    }
    completePinfoldingProcessEvent(event, hashes, fileInstalls,
                                   PinfoldingFileLook{read.opened, read.md5, read.descriptor});
    if (cdhash) return std::string(cdhash->container());
    return std::string(read.md5->container()) + read.binding();
}

}  // namespace qm
