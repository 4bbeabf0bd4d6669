/*
 * Points QUILLMARK_ROOT at the fresh folder and later puts the earlier value back or unsets it.
 */
#include "tests/support/TemporarySystemRoot.h"

#include <cstdlib>

#include "platform/root/SystemPath.h"

namespace qm::test {

TemporarySystemRoot::TemporarySystemRoot()
    : settings_(std::make_shared<const SystemRootSettings>(SystemRootSettings{directory_.path().string()})) {
    if (const char* current = std::getenv("QUILLMARK_ROOT")) {
        hadEnvironment_ = true;
        // Copied before setenv(), which may invalidate the text that getenv() returned.
        previousEnvironment_ = current;
    }
    setenv("QUILLMARK_ROOT", path().c_str(), 1);
}

TemporarySystemRoot::~TemporarySystemRoot() {
    if (hadEnvironment_)
        setenv("QUILLMARK_ROOT", previousEnvironment_.c_str(), 1);
    else
        unsetenv("QUILLMARK_ROOT");
}

}  // namespace qm::test
