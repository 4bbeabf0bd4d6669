#include "platform/proc/ProcessInfoSource.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

// A program run from an anonymous memory file is what a fileless attack
// looks like. Given no path, the running-processes killer passed it over and
// its network flows were let through unjudged; its memory file's name is
// the path it is judged by, as a removed program is judged by its old path.
TEST(ProcProcessInfoSourceTest, AProgramRunFromAMemoryFileWasNotJudged) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/usr/bin/true", "/usr/bin/true"},
        {"/usr/bin/old (deleted)", "/usr/bin/old"},
        {"/memfd:sealed-91173221a7ea (deleted)", "/memfd:sealed-91173221a7ea"},
        {"/memfd:runner", "/memfd:runner"},
        {"/" + std::string(ProcessInfoSource::bufferSize, 'a'), std::nullopt},
    };
    for (const auto& [link, path] : cases)
        EXPECT_EQ(ProcProcessInfoSource::executablePathOfLink(link), path) << link.substr(0, 40);
}

}  // namespace
}  // namespace qm
