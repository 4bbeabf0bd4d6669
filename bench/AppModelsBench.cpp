// The main application's window models. Goals (reported, never gated): a
// live-audit batch of 100 rows stored and shown within one frame (p99 within
// 16 ms) with 10,000 and 100,000 rows stored; a filter over 100,000 rows
// within 100 ms; the blocked-items list of 10,000 records from the agent's
// answer to the first page within 100 ms, and a header sort within 50 ms.
// Memory: heap bytes per stored live-audit row (stored and shown).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/BlockedItemsModel.h"
#include "app/RealtimeUnifiedAuditModel.h"
#include "app/testing/AppTestRecords.h"
#include "app/testing/RecordingAppDelegates.h"
#include "bench/BenchLatencies.h"
#include "platform/dispatch/RunLoop.h"

namespace qm::benchmarks {
namespace {

using namespace std::chrono_literals;

std::string benchStamp(int64_t second) {
    const int64_t day = second / 86400;
    char text[40];
    std::snprintf(text, sizeof text, "2024-%02lld-%02lld %02lld:%02lld:%02lld",
                  static_cast<long long>(1 + day / 28 % 12), static_cast<long long>(1 + day % 28),
                  static_cast<long long>(second / 3600 % 24), static_cast<long long>(second / 60 % 60),
                  static_cast<long long>(second % 60));
    return text;
}

// A decision as the agent sends it: paths and names of realistic length.
RealtimeUnifiedAuditEventInfo benchAuditEvent(int64_t serial, std::mt19937& random) {
    auto event = test::auditEventRecord(benchStamp(serial / 10),
                                        "/Users/someone/Library/Application Support/Vendor" +
                                            std::to_string(random() % 500) + "/Data/file" +
                                            std::to_string(serial) + ".db",
                                        random() % 2 ? QMPolicyActionId::permit : QMPolicyActionId::deny,
                                        QMPolicyActionId::permit, static_cast<int64_t>(random() % 100000));
    event.processPath = "/Applications/Tool" + std::to_string(random() % 50) + ".app/Contents/MacOS/Tool";
    event.policyName = "Policy " + std::to_string(random() % 20);
    event.applicationName = "Tool " + std::to_string(random() % 50);
    event.sha256 = SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, "0123456789ABCDEF"[random() % 16]));
    event.certs = "Developer ID Application: Vendor " + std::to_string(random() % 50);
    return event;
}

std::vector<app::RealtimeAuditData> benchAuditBatch(int64_t& serial, int count, std::mt19937& random) {
    std::vector<app::RealtimeAuditData> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) rows.emplace_back(benchAuditEvent(serial++, random));
    return rows;
}

void fillAuditModel(app::RealtimeUnifiedAuditModel& model, int64_t& serial, int64_t rows,
                    std::mt19937& random) {
    for (int64_t added = 0; added < rows; added += 1000) {
        model.add(benchAuditBatch(serial, 1000, random));
        drainMainQueue();
    }
}

double heapInUseBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// One batch of 100 rows as the agent sends them about once a second, stored
// and merged into the shown rows. Argument 0: rows stored; argument 1: the
// shown order (0 time, as at first; 1 full path, where new rows fall anywhere).
void BM_RealtimeAuditAddBatch(benchmark::State& state) {
    std::mt19937 random(7);
    int64_t serial = 0;
    app::RealtimeUnifiedAuditModel model;
    if (state.range(1) == 1)
        model.setSortComparator({{app::RealtimeAuditSortKey::fullPath, app::SortOrder::forward}});
    fillAuditModel(model, serial, state.range(0), random);
    Latencies latencies(state);
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = benchAuditBatch(serial, 100, random);
        state.ResumeTiming();
        latencies.time([&] {
            model.add(std::move(batch));
            return drainMainQueue();
        });
    }
}
BENCHMARK(BM_RealtimeAuditAddBatch)
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// The search field's text applied over 100,000 stored rows.
void BM_RealtimeAuditApplyFilter(benchmark::State& state) {
    std::mt19937 random(11);
    int64_t serial = 0;
    auto clock = std::make_shared<ManualClock>();
    app::RealtimeUnifiedAuditModel model(clock);
    fillAuditModel(model, serial, state.range(0), random);
    model.setFilterByText("vendor4");
    clock->advance(app::RealtimeUnifiedAuditModel::filterDebounce);
    drainMainQueue();
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            model.applyFilter();
            return drainMainQueue();
        });
    }
    state.counters["shown"] = static_cast<double>(model.displayedItems().value().size());
}
BENCHMARK(BM_RealtimeAuditApplyFilter)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);

// Heap per stored row, the shown copy included (no filter: every row shown).
void BM_RealtimeAuditMemoryPerRow(benchmark::State& state) {
    for (auto _ : state) {
        std::mt19937 random(13);
        int64_t serial = 0;
        const double before = heapInUseBytes();
        app::RealtimeUnifiedAuditModel model;
        fillAuditModel(model, serial, state.range(0), random);
        state.counters["bytes_per_row"] = (heapInUseBytes() - before) / static_cast<double>(state.range(0));
    }
}
BENCHMARK(BM_RealtimeAuditMemoryPerRow)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<NotificationFileInfo> benchBlockedRecords(int count) {
    std::mt19937 random(17);
    std::vector<NotificationFileInfo> records;
    records.reserve(static_cast<std::size_t>(count));
    const QMEventActionType kinds[] = {QMEventActionType::execute, QMEventActionType::read,
                                       QMEventActionType::write, QMEventActionType::elevate};
    for (int i = 0; i < count; ++i) {
        records.push_back(test::blockedItemRecord(
            benchStamp(static_cast<int64_t>(random() % 10'000'000)), kinds[random() % 4],
            random() % 3 ? QMPolicyActionId::deny : QMPolicyActionId::denyWithRequest,
            "/Users/someone/Downloads/Installer" + std::to_string(random() % 5000) + ".app",
            "Policy " + std::to_string(random() % 20)));
    }
    return records;
}

// The agent's answer of 10,000 records until the first page is shown.
void BM_BlockedItemsReplyToFirstPage(benchmark::State& state) {
    const auto records = benchBlockedRecords(static_cast<int>(state.range(0)));
    auto delegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    app::BlockedItemsModel model;
    model.setDelegate(delegate);
    Latencies latencies(state);
    for (auto _ : state) {
        state.PauseTiming();
        model.reloadBlockedItems();
        drainMainQueue();
        auto copy = records;
        state.ResumeTiming();
        latencies.time([&] {
            delegate->answerNextLoad(std::move(copy));
            return drainMainQueue();
        });
    }
}
BENCHMARK(BM_BlockedItemsReplyToFirstPage)->Arg(10'000)->Iterations(30)->Unit(benchmark::kMillisecond);

// A click on a column header over 10,000 rows: the new order and page 1.
void BM_BlockedItemsHeaderSort(benchmark::State& state) {
    auto delegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    app::BlockedItemsModel model;
    model.setDelegate(delegate);
    model.reloadBlockedItems();
    drainMainQueue();
    delegate->answerNextLoad(benchBlockedRecords(static_cast<int>(state.range(0))));
    drainMainQueue();
    const app::BlockedItemSortKey keys[] = {app::BlockedItemSortKey::fullPath,
                                            app::BlockedItemSortKey::dateTime,
                                            app::BlockedItemSortKey::policyName};
    std::size_t next = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        const auto key = keys[next++ % 3];
        latencies.time([&] {
            model.setSortComparator({{key, app::SortOrder::forward}});
            return model.displayedItems().value().size();
        });
    }
}
BENCHMARK(BM_BlockedItemsHeaderSort)->Arg(10'000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::benchmarks
