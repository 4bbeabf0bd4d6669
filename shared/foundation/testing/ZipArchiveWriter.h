#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

// One entry as a test wants it in an archive, whatever its name or mode:
// the writer checks nothing, so that tests can build hostile archives.
struct ZipTestEntry {
    std::string name;
    std::string contents;  // a link's target for a link
    unsigned long unixMode = S_IFREG | 0644;
    bool unixHost = true;  // false: made on another system, no Unix mode
    // When set, the header declares this uncompressed size instead.
    std::uint64_t declaredSize = 0;
    bool declareSize = false;
};

inline ZipTestEntry zipFileEntry(std::string name, std::string contents, unsigned long mode = 0644) {
    return {std::move(name), std::move(contents), S_IFREG | mode};
}
inline ZipTestEntry zipFolderEntry(std::string name, unsigned long mode = 0755) {
    return {std::move(name), "", S_IFDIR | mode};
}
inline ZipTestEntry zipLinkEntry(std::string name, std::string target) {
    return {std::move(name), std::move(target), S_IFLNK | 0777};
}

// Writes the entries, in order, as a ZIP archive at `path`.
inline void writeZipArchive(const std::string& path, const std::vector<ZipTestEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("zipOpen64 " + path);
    for (const auto& entry : entries) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 2026;
        info.tmz_date.tm_mday = 1;
        info.external_fa = entry.unixHost ? entry.unixMode << 16 : 0;
        const uLong madeBy = ((entry.unixHost ? 3u : 0u) << 8) | 45u;
        // A declared size other than the real one needs the raw form: stored
        // bytes whose header the writer does not compute.
        const bool stored = (entry.unixMode & S_IFMT) != S_IFREG || entry.declareSize;
        if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION,
                                    entry.declareSize ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, madeBy, 0x800, 1) != ZIP_OK)
            throw std::runtime_error("zipOpenNewFileInZip4_64 " + entry.name);
        if (!entry.contents.empty() &&
            zipWriteInFileInZip(zip, entry.contents.data(), static_cast<unsigned>(entry.contents.size())) !=
                ZIP_OK)
            throw std::runtime_error("zipWriteInFileInZip " + entry.name);
        if (entry.declareSize) {
            if (zipCloseFileInZipRaw64(zip, entry.declaredSize,
                                       crc32(0, reinterpret_cast<const Bytef*>(entry.contents.data()),
                                             static_cast<uInt>(entry.contents.size()))) != ZIP_OK)
                throw std::runtime_error("zipCloseFileInZipRaw64 " + entry.name);
        } else if (zipCloseFileInZip(zip) != ZIP_OK) {
            throw std::runtime_error("zipCloseFileInZip " + entry.name);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("zipClose " + path);
}

}  // namespace qm::test
