/*
 * Answers questions about the computer by reading one replaceable information source and shaping
 * its raw values into text, numbers and lists. The public methods fetch the installed source when
 * called, so a scoped replacement takes effect at once. Only the architecture type is remembered
 * between calls, tied to the source it came from. Values that cannot be read mostly become empty
 * texts or empty lists instead of errors.
 */
#include "shared/foundation/OSHelper.h"

#include <netdb.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMSystemInfoSource.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {
namespace {

// Constant initialisation makes this object usable even from the initialisers of other static
// objects.
constinit ProcessWide<QMSystemInfoSource> installedSource([]() -> std::shared_ptr<QMSystemInfoSource> {
    return makeHostSystemInfoSource(systemPasswordDatabase());
});

// The architecture worked out once for the source it was worked out from.
struct ArchTypeMemo {
    std::mutex mutex;
    // Weak, so the memo does not keep a replaced source alive. Unlike a raw pointer, it cannot
    // match a new source that happens to reuse the old address.
    std::weak_ptr<QMSystemInfoSource> source;
    ArchType archType = ArchType::unknown;
};

ArchTypeMemo& archTypeMemo() {
    static ArchTypeMemo memo;
    return memo;
}

// Works on ASCII letters alone, whatever the locale; other bytes pass through unchanged.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Removes the last ".local", wherever it stands ("my.localhost" → "myhost").
std::string withoutLastLocalSuffix(std::string name) {
    constexpr std::string_view local = ".local";
    // The condition lowers the index before the body uses it, so the scan starts at size - 6. For
    // "host.local" (10 characters) the index starts at 5 and 4 is tested first, which matches and
    // leaves "host". A name shorter than the suffix starts at 0 and skips the loop.
    for (std::size_t at = name.size() >= local.size() ? name.size() - local.size() + 1 : 0; at-- > 0;) {
        if (equalsIgnoringASCIICase(std::string_view(name).substr(at, local.size()), local)) {
            name.erase(at, local.size());
            break;
        }
    }
    return name;
}

// A sysctl text read into a zeroed buffer of `bufferSize` bytes: a value that
// does not fit with its terminating zero fails the read, as sysctl does.
std::string sysctlText(const QMSystemInfoSource& source, std::string_view name, std::size_t bufferSize) {
    const auto value = source.sysctlValue(name);
    // With a buffer of 16, a value of 15 bytes passes and one of 16 gives an empty text.
    if (!value || value->size() >= bufferSize) return "";
    const std::string_view bytes(*value);
    // The text is cut at its first zero byte before it is repaired; without a zero byte all of it
    // is kept.
    return utf8Repaired(bytes.substr(0, bytes.find('\0')));
}

// Strips only the zero padding at the end. A missing value, or one that fails the UTF-8 check,
// gives an empty text and so an unknown architecture type.
std::string architectureOf(const QMSystemInfoSource& source) {
    const auto machine = source.machine();
    if (!machine) return "";
    std::string_view field(*machine);
    while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
    return isValidUTF8(field) ? std::string(field) : "";
}

// The folder is appended as it stands, so it must begin with a slash: "/Users/a" becomes
// "/Users/a/Downloads". Whether the result exists is not checked.
std::vector<std::string> foldersInHomes(std::string_view folder) {
    std::vector<std::string> folders = OSHelper::getUsersHomeDirs();
    for (auto& home : folders) home.append(folder);
    return folders;
}

}  // namespace

std::shared_ptr<QMSystemInfoSource> OSHelper::source() {
    return installedSource.get();
}

ArchType OSHelper::computerArchType() {
    const auto source = OSHelper::source();
    auto& memo = archTypeMemo();
    // Held while the architecture is read, so simultaneous first callers wait for one result
    // instead of each working it out.
    const std::lock_guard lock(memo.mutex);
    if (memo.source.lock() != source) {
        const std::string machine = architectureOf(*source);
        if (equalsIgnoringASCIICase(machine, "arm64"))
            memo.archType = ArchType::arm64;
        else if (equalsIgnoringASCIICase(machine, "x86_64"))
            memo.archType = ArchType::x86_64;
        else
            memo.archType = ArchType::unknown;
        // Recorded last: if reading the architecture throws, the memo still pairs the old source
        // with its own result.
        memo.source = source;
    }
    return memo.archType;
}

// Tries three names in order and treats an empty one like a missing one. The local host name is
// returned as given; only the two fallbacks lose a ".local".
std::string OSHelper::getComputerHostname() {
    const auto source = OSHelper::source();
    if (auto local = source->localHostName(); local && !local->empty()) return std::move(*local);
    if (auto name = source->hostName(); name && !name->empty())
        return withoutLastLocalSuffix(std::move(*name));
    return withoutLastLocalSuffix(source->processHostName());
}

// The patch number is printed even when it is 0, and an unreadable build leaves empty parentheses,
// as in "macOS 14.5.0 ()".
std::string OSHelper::getOSVersion() {
    const auto version = source()->operatingSystemVersion();
    return "macOS " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch) + " (" + getOSBuildVersion() + ")";
}

std::string OSHelper::getOSBuildVersion() {
    return sysctlText(*source(), "kern.osversion", 16);
}

std::string OSHelper::getCPUName() {
    return sysctlText(*source(), "machdep.cpu.brand_string", 128);
}

std::string OSHelper::getRam() {
    // Shifting by 30 divides by 2^30 and rounds down: 17179869184 bytes give "16 GB", one byte
    // less gives "15 GB".
    return std::to_string(source()->physicalMemory() >> 30) + " GB";
}

std::int64_t OSHelper::getProcessorCount() {
    return source()->processorCount();
}

std::string OSHelper::getArchitecture() {
    return architectureOf(*source());
}

std::string OSHelper::getModelIdentifier() {
    return sysctlText(*source(), "hw.model", 128);
}

std::vector<std::string> OSHelper::getIPAddresses() {
    constexpr unsigned int relevantFlags = 0x49;  // IFF_UP | IFF_LOOPBACK | IFF_RUNNING
    constexpr unsigned int upAndRunning = 0x41;   // IFF_UP | IFF_RUNNING

    std::vector<std::string> addresses;
    const auto interfaces = source()->interfaceAddresses();
    if (!interfaces) return addresses;
    for (const auto& entry : *interfaces) {
        // Masking with three flags and comparing with two demands up and running but not loopback.
        // Flags of 0x8863 mask to 0x41 and pass; a loopback's 0x8049 masks to 0x49 and is dropped.
        if ((entry.flags & relevantFlags) != upAndRunning || !entry.address) continue;
        if (entry.address->ss_family != AF_INET) continue;
        char host[1025] = {};
        // The length fits because only IPv4 entries get here. NI_NUMERICHOST gives the address in
        // digits, with no name lookup.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&*entry.address), sizeof(sockaddr_in), host,
                        sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        addresses.emplace_back(host);
    }
    return addresses;
}

std::vector<std::string> OSHelper::getUsersHomeDirs() {
    const auto source = OSHelper::source();
    std::vector<std::string> homes;
    const auto ids = source->localUserIds();
    if (!ids) return homes;
    for (const std::uint32_t uid : *ids) {
        // A user without a home directory is left out, so positions in the result need not match
        // those in the id list.
        if (auto home = source->homeDirectory(uid)) homes.push_back(std::move(*home));
    }
    return homes;
}

std::vector<std::string> OSHelper::getDownloadsFoldersForUsers() {
    return foldersInHomes("/Downloads");
}

std::vector<std::string> OSHelper::getDesktopFoldersForUsers() {
    return foldersInHomes("/Desktop");
}

// While another source is installed the architecture memo no longer matches, so the next query
// works the type out again.
ScopedSystemInfoSource::ScopedSystemInfoSource(std::shared_ptr<QMSystemInfoSource> source)
    : Scoped(installedSource, std::move(source)) {}

}  // namespace qm
