// Any bytes as the JSON a link's message carries to a companion program: the
// blocked file's details the UI agent and the application show, the API
// servers the UI agent and the scanner keep, the maintenance modes the UI
// agent lists, the realtime audit events of the application, and the settings
// each of them saves. Each decode gives the record or throws the decoder's own
// error; a record taken is encoded again and must decode to the same record,
// as the programs hand them on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/ApplicationSettings.h"
#include "shared/models/MaintenanceMode.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/models/QMApiServer.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"
#include "shared/models/UIAgentSettings.h"

namespace {

[[noreturn]] void payloadFault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

template <class T>
std::string encoded(const T& record) {
    return record.toJSON().dump();
}

template <class T>
std::string encoded(const std::vector<T>& records) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& record : records) list.push_back(record.toJSON());
    return list.dump();
}

// Decoded, encoded, decoded and encoded again: the two encodings agree.
template <class T>
void roundTrips(std::string_view bytes) {
    std::string first;
    try {
        first = encoded(qm::decodeWithFullErrorDescription<T>(bytes));
    } catch (const qm::JSONDecoderError&) {
        return;
    } catch (const std::exception& error) {
        payloadFault(error.what());
    } catch (...) {
        payloadFault("an exception that is no exception class");
    }
    try {
        if (encoded(qm::decodeWithFullErrorDescription<T>(first)) != first)
            payloadFault("a record encoded again differs");
    } catch (const qm::JSONDecoderError& error) {
        std::fprintf(stderr, "%s\n", first.c_str());
        payloadFault(error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    roundTrips<qm::NotificationFileInfo>(bytes);
    roundTrips<std::vector<qm::NotificationFileInfo>>(bytes);
    roundTrips<std::vector<qm::QMApiServer>>(bytes);
    roundTrips<std::vector<qm::MaintenanceMode>>(bytes);
    roundTrips<std::vector<qm::RealtimeUnifiedAuditEventInfo>>(bytes);
    roundTrips<qm::ApplicationSettings>(bytes);
    roundTrips<qm::UIAgentSettings>(bytes);
    return 0;
}
