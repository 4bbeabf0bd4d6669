#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// A zone file as the system compiles them (version 2: a first block for
// older readers, then the one with 64-bit times and the rule after the last
// change): `initialOffset` until the first of `changes` (moment, offset
// from then on), then `rule` ("" for none).
inline std::string zoneFile(std::int32_t initialOffset,
                            const std::vector<std::pair<std::int64_t, std::int32_t>>& changes,
                            const std::string& rule) {
    const auto put = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const auto header = [&](std::string& out, std::uint32_t times, std::uint32_t types) {
        out += "TZif2";
        out += std::string(15, '\0');
        for (const std::uint32_t count : {0u, 0u, 0u, times, types, 4u}) put(out, count, 4);
    };
    const auto type = [&](std::string& out, std::int32_t offset) {
        put(out, static_cast<std::uint32_t>(offset), 4);
        out += '\0';
        out += '\0';
    };
    std::string file;
    header(file, 0, 1);
    type(file, initialOffset);
    file += std::string("ZZZ\0", 4);
    header(file, static_cast<std::uint32_t>(changes.size()), static_cast<std::uint32_t>(changes.size() + 1));
    for (const auto& change : changes) put(file, static_cast<std::uint64_t>(change.first), 8);
    for (std::size_t i = 0; i < changes.size(); ++i) file += static_cast<char>(i + 1);
    type(file, initialOffset);
    for (const auto& change : changes) type(file, change.second);
    file += std::string("ZZZ\0", 4);
    file += "\n" + rule + "\n";
    return file;
}

// Makes `name` the zone of the system under `root`, as the system does: the
// link "/etc/localtime" to its file in "/usr/share/zoneinfo".
inline void installSystemZone(const std::filesystem::path& root, const std::string& name,
                              const std::string& content) {
    const std::filesystem::path file = root / "usr/share/zoneinfo" / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::create_directories(root / "etc");
    std::filesystem::remove(root / "etc/localtime");
    std::filesystem::create_symlink("/usr/share/zoneinfo/" + name, root / "etc/localtime");
}

}  // namespace qm::test
