#include "agent/reporting/EventMemorySizes.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

namespace {

int64_t lengths(std::initializer_list<std::string_view> texts) {
    int64_t sum = 0;
    for (const std::string_view text : texts) sum += characterLength(text);
    return sum;
}

int64_t optionalLength(const std::optional<std::string>& text) {
    return text ? characterLength(*text) : 0;
}

template <class Hash>
int64_t optionalLength(const std::optional<Hash>& hash) {
    return hash ? characterLength(hash->hexStr()) : 0;
}

}  // namespace

int64_t characterLength(std::string_view text) {
    // Costs are taken for every value a cache stores, and its texts (paths,
    // names, hash texts) are ASCII in practice: there every byte is one
    // character but for a CR LF pair, so the bytes are looked at in one
    // branch-free pass and only carriage returns one by one. The rest takes
    // the grapheme walk.
    // Eight bytes at a time, the tail byte by byte.
    uint64_t highBits = 0;
    std::size_t at = 0;
    for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        highBits |= word;
    }
    for (; at < text.size(); ++at) highBits |= static_cast<unsigned char>(text[at]);
    if ((highBits & 0x8080808080808080ull) != 0) return static_cast<int64_t>(hashtext::characterCount(text));
    auto count = static_cast<int64_t>(text.size());
    for (auto at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n') --count;
    }
    return count;
}

int64_t valueInMemorySize(const QMExecutableHashInfo& hashInfo) {
    int64_t size = 72 + optionalLength(hashInfo.md5Hash) + optionalLength(hashInfo.sha256Hash) +
                   optionalLength(hashInfo.cdhash);
    if (hashInfo.certificatesData) {
        for (const auto& certificate : *hashInfo.certificatesData)
            size += lengths({certificate.sha256Hash.hexStr(), certificate.subject});
    }
    return size;
}

int64_t valueInMemorySize(const QMProcessEvent& event) {
    int64_t size =
        valueInMemorySize(event.executableHashInfo()) + 304 +
        lengths({event.maintenanceId(), event.applicationAccessId(), event.applicationName(),
                 event.policyName(), event.path(), event.bundlePath(), event.launchingProcessPath(),
                 event.launchingProcessBundlePath(), event.username(), event.timeStarted()}) +
        optionalLength(event.driveSerialNumber()) + optionalLength(event.fileDeviceType());
    for (const auto& argument : event.args()) size += characterLength(argument);
    return size;
}

int64_t valueInMemorySize(const QMFileEvent& event) {
    return 168 +
           lengths({event.maintenanceId(), event.policyAccessId(), event.path(), event.processPath(),
                    event.policyName(), event.timeStarted(), event.username()}) +
           optionalLength(event.driveSerialNumber()) + optionalLength(event.fileDeviceType());
}

int64_t valueInMemorySize(const QMNetworkConnectionEvent& event) {
    return 168 +
           lengths({event.path(), event.username(), event.timeStarted(), event.processPath(),
                    event.networkPolicyName(), event.networkAccessId(), event.remoteDomain(),
                    event.remoteHostname(), event.remotePort(), event.localHostname(), event.localPort()});
}

}  // namespace qm
