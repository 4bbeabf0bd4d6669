#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace qm::test {

// The system root a test program runs under. Every test program starts with
// one (TestProgramStart.cpp), whoever starts it: ctest's launcher, a
// contributor at the shell, a sanitizer build, a fuzz replay. A program given
// a root of its own (QUILLMARK_ROOT from the launcher, or from the test that
// started it as a child) keeps it; one that would run under the machine's "/"
// makes a fresh folder instead and removes it when it ends.
class TestProgramRoot {
  public:
    // rootInForce: the root the program would run under (systemRoot()).
    explicit TestProgramRoot(std::string_view rootInForce);
    // Removes a folder it made, in the process that made it only: a child
    // forked by a test, which ends while the test goes on, leaves it.
    ~TestProgramRoot();
    TestProgramRoot(const TestProgramRoot&) = delete;
    TestProgramRoot& operator=(const TestProgramRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether the folder was made here, rather than given.
    bool made() const { return maker_ != 0; }

  private:
    std::filesystem::path path_;
    pid_t maker_ = 0;
};

}  // namespace qm::test
