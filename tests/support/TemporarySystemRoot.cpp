#include "tests/support/TemporarySystemRoot.h"

#include <cstdlib>

#include "platform/root/SystemPath.h"

namespace qm::test {

TemporarySystemRoot::TemporarySystemRoot() {
    if (const char* current = std::getenv("QUILLMARK_ROOT")) {
        hadEnvironment_ = true;
        previousEnvironment_ = current;
    }
    setenv("QUILLMARK_ROOT", path().c_str(), 1);
    setSystemRootOverride(path().string());
}

TemporarySystemRoot::~TemporarySystemRoot() {
    setSystemRootOverride("");
    if (hadEnvironment_)
        setenv("QUILLMARK_ROOT", previousEnvironment_.c_str(), 1);
    else
        unsetenv("QUILLMARK_ROOT");
}

}  // namespace qm::test
