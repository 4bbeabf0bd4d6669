// Any bytes, decoded by the strict decoder as each record the server sends:
// each decode either gives the record or throws the decoder's own error.
// Anything else (another exception, a crash, a sanitizer report) is a fault.
// The raw tree the decoder builds must also agree with the JSON library's own
// parse of the same bytes, and the direct readers of the application file and
// package answers must give what the strict decoder and the conversion give.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMApiApplicationVersion.h"
#include "shared/models/QMApiStoragePolicy.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/models/QMApproveResponse.h"
#include "shared/models/QMApprovedFile.h"
#include "shared/models/QMAuthorizationHosts.h"
#include "shared/models/QMCheckin.h"
#include "shared/models/QMConfiguration.h"
#include "shared/models/QMElevationConfigurationJSON.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMPermissionRequest.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMRegisterComputer.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

template <class T>
bool decodes(std::string_view bytes) {
    try {
        (void)qm::decodeWithFullErrorDescription<T>(bytes);
        return true;
    } catch (const qm::JSONDecoderError&) {
        return false;
    } catch (const std::exception& error) {
        fault(error.what());
    } catch (...) {
        fault("an exception that is no exception class");
    }
}

std::size_t depth(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& child : value) deepest = std::max(deepest, depth(child));
        return deepest + 1;
    }
    return 0;
}

// The decoder's tree against the library's: the same values wherever the
// library accepts the text within the decoder's nesting limit, and nothing the
// library refuses. A NUL byte is the exception: the library takes it for the
// end of the input, the decoder refuses it.
void compareWithTheLibrary(std::string_view bytes) {
    std::optional<nlohmann::json> strict;
    try {
        strict = qm::decodeWithFullErrorDescription<nlohmann::json>(bytes);
    } catch (const qm::JSONDecoderError&) {
    }
    const nlohmann::json general = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    const bool generalAccepts = !general.is_discarded();
    if (strict && !generalAccepts) fault("the decoder accepts a text the library refuses");
    if (strict && *strict != general) fault("the decoder's tree differs from the library's");
    const bool hasNul = std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
    if (!strict && generalAccepts && !hasNul && depth(general) <= 512) {
        fault("the decoder refuses a text the library accepts");
    }
}

std::string describe(const qm::QMApplicationFile& file) {
    return std::to_string(file.applicationFileId()) + " " +
           std::to_string(static_cast<int>(file.transactionType())) + " " +
           std::to_string(file.relatedAppFileId()) + " " + std::to_string(file.minSize()) + " " +
           std::to_string(file.maxSize()) + " " + file.description();
}

// The files of each package, or the failure text.
template <class Read>
std::vector<std::string> outcome(Read&& read) {
    std::vector<std::string> result;
    try {
        for (const qm::QMApplicationPackage& package : read()) {
            result.push_back(package.applicationId() + " " + std::to_string(package.appFileCount()));
            for (const auto& file : package.applicationFiles()) result.push_back(describe(file));
        }
    } catch (const qm::JSONDecoderError& error) {
        result = {std::string("error: ") + error.what()};
    } catch (const std::exception& error) {
        fault(error.what());
    }
    return result;
}

template <class PackageWire>
std::vector<qm::QMApplicationPackage> strictPackages(std::string_view bytes) {
    std::vector<qm::QMApplicationPackage> packages;
    for (const auto& wire : qm::decodeWithFullErrorDescription<std::vector<PackageWire>>(bytes))
        packages.emplace_back(wire);
    return packages;
}

void compareTheDirectReaders(std::string_view bytes) {
    // A files answer as one package of its files.
    const auto asPackage = [](std::vector<qm::QMApplicationFile> files) {
        return std::vector<qm::QMApplicationPackage>{qm::QMApplicationPackage("", 0, std::move(files))};
    };
    const auto direct = outcome([&] { return asPackage(qm::decodeApplicationFilesAnswer(bytes)); });
    const auto strict = outcome([&] {
        std::vector<qm::QMApplicationFile> files;
        for (const auto& wire :
             qm::decodeWithFullErrorDescription<std::vector<qm::QMApiApplicationFileLowercase>>(bytes))
            files.emplace_back(wire);
        return asPackage(std::move(files));
    });
    if (direct != strict) fault("the direct reader of files differs from the strict decoder");
    if (outcome([&] { return qm::decodeApplicationPackagesAnswer(bytes, true); }) !=
        outcome([&] { return strictPackages<qm::QMApiApplicationPackage>(bytes); }))
        fault("the direct reader of packages differs from the strict decoder");
    if (outcome([&] { return qm::decodeApplicationPackagesAnswer(bytes, false); }) !=
        outcome([&] { return strictPackages<qm::QMApiApplicationPackageLowercase>(bytes); }))
        fault("the direct reader of camelCase packages differs from the strict decoder");
}

// The versions of an update check answer as the self-update takes them: a
// JSON null is no version.
std::size_t convertedVersions(std::string_view bytes) {
    try {
        const auto versions =
            qm::decodeWithFullErrorDescription<std::optional<std::vector<qm::QMApiApplicationVersion>>>(
                bytes);
        if (!versions) return 0;
        std::vector<qm::QMApplicationVersion> converted(versions->begin(), versions->end());
        return converted.size();
    } catch (const qm::JSONDecoderError&) {
        return 0;
    } catch (const std::exception& error) {
        fault(error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    compareWithTheLibrary(bytes);
    compareTheDirectReaders(bytes);
    (void)decodes<qm::QMCheckin>(bytes);
    (void)decodes<std::vector<qm::QMConfiguration>>(bytes);
    (void)decodes<std::vector<qm::QMApiApplicationPolicy>>(bytes);
    (void)decodes<std::vector<qm::QMApiApplicationFile>>(bytes);
    (void)decodes<std::vector<qm::QMApiApplicationFileLowercase>>(bytes);
    (void)decodes<std::vector<qm::QMApiApplicationPackage>>(bytes);
    (void)decodes<std::vector<qm::QMApiApplicationPackageLowercase>>(bytes);
    (void)decodes<std::vector<qm::QMApiStoragePolicy>>(bytes);
    (void)decodes<std::vector<qm::QMNetworkAccessPolicy>>(bytes);
    (void)decodes<qm::QMPinfoldingPolicy>(bytes);
    (void)decodes<qm::QMExecutableHashInfo>(bytes);
    (void)decodes<qm::QMPermissionRequest>(bytes);
    (void)decodes<qm::QMAuthorizationHosts>(bytes);
    (void)decodes<qm::QMApproveResponse>(bytes);
    (void)decodes<qm::QMRegisterComputer>(bytes);
    (void)decodes<qm::QMElevationConfigurationJSON>(bytes);
    // The update check's versions, converted as the self-update reads them,
    // and the approvals the UI agent is told of.
    (void)convertedVersions(bytes);
    (void)decodes<std::vector<qm::QMApprovedFile>>(bytes);
    (void)decodes<int64_t>(bytes);
    (void)decodes<uint32_t>(bytes);
    return 0;
}
