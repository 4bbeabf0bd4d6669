#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/security/codesign/SecStaticCode.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMPropertyList.h"
#include "tests/fuzz/FuzzScratchFolder.h"

namespace {

// A bundle whose information list each input replaces, with the executable
// the most common name points at, so that a readable name goes on to the
// executable's own test.
class Bundle {
  public:
    Bundle() {
        folder_ = qm::fuzz::makeScratchFolder();
        std::filesystem::create_directories(folder_ / "Tool.app/Contents/MacOS");
        std::ofstream(folder_ / "Tool.app/Contents/MacOS/Tool") << "";
    }
    ~Bundle() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string path() const { return (folder_ / "Tool.app").string(); }
    std::string infoPlist() const { return (folder_ / "Tool.app/Contents/Info.plist").string(); }

  private:
    std::filesystem::path folder_;
};

}  // namespace

// Any bytes as an information list, read by every reader of property lists:
// the tree reader itself, the dictionary reader, the bundle version texts and the bundle's
// executable name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const Bundle bundle;
    const std::string infoPlist = bundle.infoPlist();
    std::ofstream(infoPlist, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    try {
        (void)qm::readFromURL(infoPlist);
    } catch (const qm::QMFileError&) {
    }
    (void)qm::propertylist::read(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)qm::getCurrentVersion(infoPlist);
    (void)qm::getCurrentBuild(infoPlist);
    (void)qm::SecStaticCode::createWithPath(bundle.path());
    return 0;
}
