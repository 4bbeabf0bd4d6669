/*
 * Answers questions about a Linux machine by asking the kernel, the C library, /proc, /sys and a
 * password database at the moment of each call. Nothing is cached, so two calls can give different
 * answers if the machine changes between them. The factory at the end is the way in: it hands out
 * the implementation behind its interface, with the password database as its one piece of state. A
 * source that fails yields none, an empty text or a default number, as the return type allows.
 */
#include "shared/foundation/QMSystemInfoSource.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMPasswordDatabase.h"

namespace qm {
namespace {

// The range is half open: 1000 and 59999 are regular accounts, while system accounts below it and
// an id such as 65534 above it are not.
constexpr std::uint32_t kFirstRegularUid = 1000;
constexpr std::uint32_t kEndOfRegularUids = 60000;

std::optional<utsname> unameFields() {
    utsname fields{};
    if (uname(&fields) != 0) return std::nullopt;
    return fields;
}

std::optional<std::string> fileContents(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // Reads until the stream ends instead of asking for a size first, since files under /proc
    // report a size of zero.
    std::string contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) return std::nullopt;
    return contents;
}

std::string trimmed(std::string text) {
    // A zero byte counts as blank because device tree texts end with one, which would otherwise
    // stay in the model name.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && isBlank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start])) ++start;
    return text.substr(start);
}

// The processor's brand from /proc/cpuinfo ("model name: …").
std::optional<std::string> cpuBrand() {
    const auto cpuinfo = fileContents("/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    std::istringstream lines(*cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        // With position 0, rfind tests just the start of the line, so this is a prefix check. The
        // file repeats the line for each processor and the first one wins; a processor description
        // without such a line gives none.
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

// The model of the computer: the firmware's product name, or the device
// tree's model on boards without one.
std::optional<std::string> hardwareModel() {
    // The order sets the preference. A file that is missing or holds just blanks falls through to
    // the next path, so an empty model is never returned.
    for (const char* path : {"/sys/devices/virtual/dmi/id/product_name", "/proc/device-tree/model"}) {
        if (auto model = fileContents(path)) {
            auto text = trimmed(std::move(*model));
            if (!text.empty()) return text;
        }
    }
    return std::nullopt;
}

class HostSystemInfoSource final : public QMSystemInfoSource {
  public:
    // The database must not be null: localUserIds and homeDirectory use it without a check.
    explicit HostSystemInfoSource(std::shared_ptr<QMPasswordDatabase> passwords)
        : passwords_(std::move(passwords)) {}

    std::optional<std::string> localHostName() const override { return std::nullopt; }

    std::optional<std::string> hostName() const override {
        // The call is given one byte less than the buffer holds, so the last byte stays zero and
        // even a name cut short is terminated.
        char buffer[1025] = {};
        if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    std::string processHostName() const override {
        const auto fields = unameFields();
        // The return type has no room for none, so a failed uname shows as an empty text.
        return fields ? std::string(fields->nodename, strnlen(fields->nodename, sizeof fields->nodename))
                      : "";
    }

    // The kernel release ("6.1.0-18-amd64") is this platform's version.
    QMOperatingSystemVersion operatingSystemVersion() const override {
        QMOperatingSystemVersion version;
        const auto fields = unameFields();
        if (!fields) return version;
        // The loop below fills these in order and stops at the first thing that is not a number
        // and a dot. "6.1.0-18-amd64" gives 6, 1 and 0; "6.1-rc3" stops at the dash after 1 and
        // leaves patch at 0.
        std::int64_t* parts[] = {&version.major, &version.minor, &version.patch};
        const char* cursor = fields->release;
        for (std::int64_t* part : parts) {
            if (*cursor < '0' || *cursor > '9') break;
            std::int64_t value = 0;
            // The bound stops the number at ten digits at most, far below the 64-bit limit, so a
            // long run of digits cannot overflow. A digit left over is not a dot, so parsing then
            // ends.
            while (*cursor >= '0' && *cursor <= '9' && value < 1'000'000'000)
                value = value * 10 + (*cursor++ - '0');
            *part = value;
            if (*cursor != '.') break;
            ++cursor;
        }
        return version;
    }

    std::optional<std::string> sysctlValue(std::string_view name) const override {
        if (name == "kern.osversion") {
            // The build is what follows the kernel release's version numbers
            // ("18-amd64" of "6.1.0-18-amd64"), or the whole release.
            const auto fields = unameFields();
            if (!fields) return std::nullopt;
            const std::string_view release(fields->release, strnlen(fields->release, sizeof fields->release));
            const auto end = release.find_first_not_of("0123456789.");
            // In "6.1.0-18-amd64" the first other character is at 5, so the build starts at 6. The
            // whole release is used when nothing but digits and dots is there, when it starts with
            // something else, or when nothing follows the separator, as in "6.1.0-".
            if (end == std::string_view::npos || end == 0 || end + 1 >= release.size())
                return std::string(release);
            return std::string(release.substr(end + 1));
        }
        if (name == "machdep.cpu.brand_string") return cpuBrand();
        if (name == "hw.model") return hardwareModel();
        return std::nullopt;
    }

    std::uint64_t physicalMemory() const override {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        // sysconf gives -1 for a value it cannot tell, which would become a huge number once
        // unsigned; 0 stands for unknown instead. Both factors are widened before the product so
        // that it is computed in 64 bits.
        if (pages <= 0 || pageSize <= 0) return 0;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }

    std::int64_t processorCount() const override {
        // Counts configured processors, including any that are offline, and falls back to 1 so
        // that a caller never gets zero.
        const long count = sysconf(_SC_NPROCESSORS_CONF);
        return count > 0 ? count : 1;
    }

    // The kernel names 64-bit ARM "aarch64"; the product's name for it is "arm64".
    std::optional<std::string> machine() const override {
        const auto fields = unameFields();
        if (!fields) return std::nullopt;
        // Takes the full field with its trailing zero bytes, so comparing the result with a plain
        // "x86_64" fails until it is cut at the first zero. The renamed value below is padded to
        // the same length for that reason.
        std::string machine(fields->machine, sizeof fields->machine);
        if (std::string_view(fields->machine) == "aarch64") {
            machine.assign("arm64");
            machine.resize(sizeof fields->machine, '\0');
        }
        return machine;
    }

    std::optional<std::vector<QMInterfaceAddress>> interfaceAddresses() const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return std::nullopt;
        // The list belongs to this function and is freed when it returns, which is why names and
        // addresses are copied into the entries.
        const UniqueHandle<ifaddrs, freeifaddrs> owner(list);

        std::vector<QMInterfaceAddress> entries;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            QMInterfaceAddress item;
            item.name = entry->ifa_name ? entry->ifa_name : "";
            item.flags = entry->ifa_flags;
            // An interface may have no address; it still gets an entry, with its address left
            // empty.
            if (entry->ifa_addr != nullptr) {
                sockaddr_storage storage{};
                // The size follows the family: a plain sockaddr is too short for an IPv6 address,
                // and copying a full sockaddr_storage would read past the source. Other families
                // keep just the first sizeof(sockaddr) bytes.
                const std::size_t size = entry->ifa_addr->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                                         : entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                                 : sizeof(sockaddr);
                std::memcpy(&storage, entry->ifa_addr, size);
                item.address = storage;
            }
            entries.push_back(std::move(item));
        }
        return entries;
    }

    std::optional<std::vector<std::uint32_t>> localUserIds() const override {
        std::vector<std::uint32_t> ids;
        // No matching account gives an empty list, not none.
        for (const auto& entry : passwords_->allEntries()) {
            if (entry.uid >= kFirstRegularUid && entry.uid < kEndOfRegularUids) ids.push_back(entry.uid);
        }
        return ids;
    }

    std::optional<std::string> homeDirectory(std::uint32_t uid) const override {
        auto entry = passwords_->entryForUid(uid);
        if (!entry) return std::nullopt;
        return std::move(entry->homeDirectory);
    }

  private:
    std::shared_ptr<QMPasswordDatabase> passwords_;
};

}  // namespace

std::shared_ptr<QMSystemInfoSource> makeHostSystemInfoSource(std::shared_ptr<QMPasswordDatabase> passwords) {
    return std::make_shared<HostSystemInfoSource>(std::move(passwords));
}

}  // namespace qm
