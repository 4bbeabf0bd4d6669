/*
 * Keeps a given root as it is, or replaces "/" with a new folder and notes the process id that
 * alone may remove it.
 */
#include "tests/support/TestProgramRoot.h"

#include <unistd.h>

#include "tests/support/TemporaryDirectory.h"

namespace qm::test {

TestProgramRoot::TestProgramRoot(std::string_view rootInForce) {
    if (rootInForce != "/") {
        path_ = rootInForce;
        return;
    }
    path_ = makeTemporaryFolder("quillmark-test-root");
    maker_ = getpid();
}

TestProgramRoot::~TestProgramRoot() {
    if (made() && getpid() == maker_) removeTemporaryFolder(path_);
}

}  // namespace qm::test
