/*
 * Measures three separate stages that events pass through on their way to the server: adding them
 * to the reporter, turning a batch into an upload body, and encoding live audit records. Two small
 * makers supply the events, and the number given to them changes nothing but the process path,
 * which decides whether two events are alike. Each benchmark prepares its events before its timed
 * loop and shares no data with the others.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/reporting/EventsReporter.h"
#include "shared/foundation/OSHelper.h"
#include "shared/models/QMEvent.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm {
namespace {

// Two calls with the same number give events equal in each field passed here, which is how the
// addition benchmark makes its duplicates.
QMNetworkConnectionEvent connection(int number) {
    return QMNetworkConnectionEvent("", QMPolicyActionId::deny, QMEventActionType::network,
                                    "/Applications/Tool.app/Contents/MacOS/Tool" + std::to_string(number),
                                    "anna", "2025-02-03 04:05:08", "/usr/bin/curl", 44, "No uploads", "net-1",
                                    false, "example.com", "93.184.216.34", "443", "10.0.0.2", "50000", {});
}

QMProcessEvent execution(int number) {
    return QMProcessEvent(
        "", "access", "Editor", false, QMPolicyActionId::deny, QMEventActionType::execute, "Block editors",
        "", "/Applications/Editor.app/Contents/MacOS/Editor" + std::to_string(number), "/sbin/launchd", "",
        "anna", QMEncryptionStatus::notEncrypted, QMElevationStatus::unknown, {}, 42, 4096,
        "2025-02-03 04:05:06", std::nullopt, std::nullopt, false, true, {}, {"installer"});
}

// 100,000 additions of which 30% repeat an event still waiting: the cost of
// the switches, the copy and the ordered set's duplicate test on a monitor's thread.
void BM_EventsReporterAdd100kWith30PercentDuplicates(benchmark::State& state) {
    std::vector<QMNetworkConnectionEvent> events;
    events.reserve(100'000);
    // For i = 10, 11 and 12 the number is 1, so the last two repeat the first, while i = 13 gives
    // 100,013. Shared numbers stay below 10,000 and the offset keeps the others clear of them,
    // which leaves 80,000 different events.
    for (int i = 0; i < 100'000; ++i) events.push_back(connection(i % 10 < 3 ? i / 10 : 100'000 + i));
    for (auto _ : state) {
        state.PauseTiming();
        // Each round needs an empty reporter: with the previous one, every event would already be
        // waiting and the round would time nothing but duplicates.
        auto reporter = std::make_shared<EventsReporter>(
            nullptr, nullptr, currentClock(), std::make_shared<DeferredWriteManager>(currentClock(), "UTC"));
        state.ResumeTiming();
        for (const auto& event : events) reporter->add(event);
        benchmark::DoNotOptimize(reporter->eventsToReport().count());
        state.PauseTiming();
        // Destroying the reporter frees its waiting events, so that is done with the clock
        // stopped.
        reporter.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_EventsReporterAdd100kWith30PercentDuplicates)->Unit(benchmark::kMillisecond);

// One upload's body: 2,000 collected events converted (with the host name
// asked for each, as the upload does) and encoded.
void BM_EventsUploadEncode2000(benchmark::State& state) {
    std::vector<ReportedEvent> batch;
    for (int i = 0; i < 2000; ++i) {
        // Even numbers become connections and odd ones executions, 1,000 of each, so the visit
        // below meets both kinds in turn.
        if (i % 2 == 0) {
            batch.emplace_back(connection(i));
        } else {
            batch.emplace_back(execution(i));
        }
    }
    for (auto _ : state) {
        std::vector<QMEvent> qmEvents;
        qmEvents.reserve(batch.size());
        for (const auto& element : batch) {
            std::visit(
                [&](const auto& event) {
                    qmEvents.emplace_back(event, event.maintenanceId(), OSHelper::getComputerHostname());
                },
                element);
        }
        benchmark::DoNotOptimize(QMEvent::encodeList(qmEvents));
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_EventsUploadEncode2000)->Unit(benchmark::kMillisecond);

// One second of the live audit with 1,000 records: built and encoded as the
// reporter's queue does.
void BM_RealtimeAuditEncode1000(benchmark::State& state) {
    std::vector<QMProcessEvent> events;
    for (int i = 0; i < 1000; ++i) events.push_back(execution(i));
    for (auto _ : state) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& event : events) array.push_back(RealtimeUnifiedAuditEventInfo(event).toJSON());
        // An indent of -1 gives compact text on one line. The replace handler puts U+FFFD in place
        // of invalid UTF-8, where the default handler would throw.
        benchmark::DoNotOptimize(
            array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RealtimeAuditEncode1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm
