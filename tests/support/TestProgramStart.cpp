// Linked into every test program (qm_discover_tests, the fuzz programs and the
// helper programs tests start): its root is set up before any other object of
// the program is made, so not even a static initialiser, nor GoogleTest's
// listing of the tests at build time, writes under the machine's "/"; and it
// is removed after every other object is gone, whose destructors may still
// write (a logger's last line).
#include <cstdlib>

#include "platform/root/SystemPath.h"
#include "tests/support/TestProgramRoot.h"

namespace {

struct TestProgramStart {
    qm::test::TestProgramRoot root{qm::systemRoot()};

    // A child the program starts inherits the root through the environment
    // and keeps it.
    TestProgramStart() {
        if (root.made()) ::setenv("QUILLMARK_ROOT", root.path().c_str(), 1);
    }
};

// 101: the first priority a program may use; objects without one come after.
__attribute__((init_priority(101))) TestProgramStart testProgramStart;

}  // namespace
