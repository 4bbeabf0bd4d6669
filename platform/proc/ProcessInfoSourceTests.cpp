#include "platform/proc/ProcessInfoSource.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

// A process run from a sealed memory file was hashed by the path its link
// names, "/memfd:…", and each pass of the agent over running processes
// logged that the file cannot be opened.
TEST(ProcProcessInfoSourceTest, AProgramRunFromAMemoryFileHasNoPathWhileARemovedFileKeepsItsOwn) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/usr/bin/true", "/usr/bin/true"},
        {"/usr/bin/old (deleted)", "/usr/bin/old"},
        {"/memfd:sealed-91173221a7ea (deleted)", std::nullopt},
        {"/memfd:runner", std::nullopt},
        {"/" + std::string(ProcessInfoSource::bufferSize, 'a'), std::nullopt},
    };
    for (const auto& [link, path] : cases)
        EXPECT_EQ(ProcProcessInfoSource::executablePathOfLink(link), path) << link.substr(0, 40);
}

}  // namespace
}  // namespace qm
