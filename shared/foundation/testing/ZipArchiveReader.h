#pragma once

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <map>
#include <string>

#include "platform/root/UniqueHandle.h"

namespace qm::test {

struct ArchiveEntry {
    std::string contents;
    unsigned long unixMode = 0;
    bool operator==(const ArchiveEntry&) const = default;
};

// Every entry of a ZIP archive with its data and Unix mode, read back with
// minizip; a read that fails, or an entry whose CRC is wrong, fails the test.
inline std::map<std::string, ArchiveEntry> readZipArchive(const std::string& path) {
    std::map<std::string, ArchiveEntry> entries;
    const UniqueHandle<void, unzClose> zip(unzOpen64(path.c_str()));
    if (!zip) {
        ADD_FAILURE() << "not a ZIP archive: " << path;
        return entries;
    }
    for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK; status = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        char name[1024];
        EXPECT_EQ(unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0),
                  UNZ_OK);
        EXPECT_EQ(unzOpenCurrentFile(zip.get()), UNZ_OK);
        std::string data;
        char buffer[4096];
        for (int got; (got = unzReadCurrentFile(zip.get(), buffer, sizeof buffer)) > 0;)
            data.append(buffer, got);
        EXPECT_EQ(unzCloseCurrentFile(zip.get()), UNZ_OK) << "CRC of " << name;
        entries[name] = {data, info.external_fa >> 16};
    }
    return entries;
}

}  // namespace qm::test
