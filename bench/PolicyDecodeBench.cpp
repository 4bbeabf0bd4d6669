/*
 * Times the decoding of policy answers from JSON text into model objects, the separate stages of
 * that work, and the encoding of an event upload. The benchmarks that decode or convert prepare
 * their input before the timed loop, so only the work on it is measured. Where memory is reported,
 * a PeakMemory object is made after that input and read right after the loop, which leaves the
 * input in the baseline. Most of them share process-wide readings from the kernel and the heap, so
 * the order of set-up, measurement and report decides what a counter means.
 */
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPackage.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMEvent.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/models/testing/QMModelFixtures.h"

namespace {

// Resident memory from /proc/self/status, in kB: "VmRSS" now, "VmHWM" the peak.
long statusKilobytes(const char* field) {
    // The colon in the prefix and the match at position 0 keep a longer field name from being
    // taken for the wanted one. From "VmRSS:   5120 kB" the number read is 5120, as stol skips the
    // leading blanks and stops before the unit. A field that is not found, or a file that does not
    // open, gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// How far the peak resident size rises above the size at the start of the run. Freed heap is handed
// back to the system first, so that earlier runs do not hide this one's growth.
class PeakMemory {
  public:
    // The order matters: freed heap goes back first, then the peak is reset, then the baseline is
    // read. The temporary stream closes at the end of its statement, so the reset is written out
    // before the baseline is taken.
    PeakMemory() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the present size
        baseline_ = statusKilobytes("VmRSS");
    }
    // Call it right after the measured loop, since later allocations can still raise the peak.
    // With a baseline of 51200 kB and a peak of 71680 kB the counter shows 20.
    void report(benchmark::State& state) const {
        state.counters["peak_MB"] = static_cast<double>(statusKilobytes("VmHWM") - baseline_) / 1024.0;
    }

  private:
    // In kB, and including whatever the benchmark had already allocated when the object was made.
    long baseline_ = 0;
};

// Heap in use, small and mapped blocks together.
double heapInUseMB() {
    // Large buffers are mapped outside the ordinary heap and counted in hblkhd alone, so without
    // that term a big vector's storage would be missing from the sum.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

std::vector<qm::QMApplicationFile> decodeFiles(const std::string& body) {
    return qm::decodeApplicationFilesAnswer(body);
}

// The organisation's application files answer, decoded and converted as at start-up.
void BM_DecodeApplicationFilesAnswer(benchmark::State& state) {
    // The JSON tree behind dump() is gone by the end of this statement, so just the text remains
    // when the baseline is taken.
    const std::string body =
        qm::test::applicationFilesFixture(static_cast<size_t>(state.range(0)), false).dump();
    const PeakMemory memory;
    for (auto _ : state) {
        // The vector dies at the end of each pass, so its destruction is timed too and results of
        // successive passes do not pile up in the peak.
        auto files = decodeFiles(body);
        benchmark::DoNotOptimize(files.data());
    }
    // Read before the extra decode below, which would otherwise count towards the peak.
    memory.report(state);
    // What the decoded files keep once the answer and its wire records are gone.
    const double before = heapInUseMB();
    // Must still be alive at the next heap reading: the difference between the two readings is
    // what this vector holds.
    const auto kept = decodeFiles(body);
    state.counters["kept_MB"] = heapInUseMB() - before;
    // Gives the size for the linear fit requested at registration, which needs the timings of
    // several sizes.
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeApplicationFilesAnswer)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The parts of that answer's cost: the parse alone, and the parse with the
// decoding into wire records but without the conversion.
void BM_ParseApplicationFilesAnswer(benchmark::State& state) {
    const std::string body =
        qm::test::applicationFilesFixture(static_cast<size_t>(state.range(0)), false).dump();
    const PeakMemory memory;
    for (auto _ : state) {
        // Built and destroyed in each pass, so the time covers freeing the document as well as
        // parsing it.
        const qm::detail::QMJSONDocument document(body);
        benchmark::DoNotOptimize(&document);
    }
    memory.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseApplicationFilesAnswer)->Arg(20000)->Unit(benchmark::kMillisecond);

// Starts from the text, so the parse is included; the time beyond that of the parse benchmark is
// roughly the cost of filling the wire records.
void BM_DecodeApplicationFilesWireRecords(benchmark::State& state) {
    const std::string body =
        qm::test::applicationFilesFixture(static_cast<size_t>(state.range(0)), false).dump();
    const PeakMemory memory;
    for (auto _ : state) {
        auto wire = qm::decodeWithFullErrorDescription<std::vector<qm::QMApiApplicationFileLowercase>>(body);
        benchmark::DoNotOptimize(wire.data());
    }
    memory.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeApplicationFilesWireRecords)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ConvertApplicationFilesWireRecords(benchmark::State& state) {
    // The wire records are decoded once, outside the timing, and are part of the memory baseline.
    // Being const, they are the same input for every pass.
    const auto wire = qm::decodeWithFullErrorDescription<std::vector<qm::QMApiApplicationFileLowercase>>(
        qm::test::applicationFilesFixture(static_cast<size_t>(state.range(0)), false).dump());
    const PeakMemory memory;
    for (auto _ : state) {
        std::vector<qm::QMApplicationFile> files;
        // Without the reservation, regrowth of the vector would add moves to the time and a second
        // buffer to the peak.
        files.reserve(wire.size());
        for (const auto& file : wire) files.emplace_back(file);
        benchmark::DoNotOptimize(files.data());
    }
    memory.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertApplicationFilesWireRecords)->Arg(20000)->Unit(benchmark::kMillisecond);

// The files of given applications, grouped in packages (PascalCase keys).
void BM_DecodeApplicationPackagesAnswer(benchmark::State& state) {
    const std::string body =
        qm::test::applicationPackagesFixture(static_cast<size_t>(state.range(0)), true).dump();
    const PeakMemory memory;
    for (auto _ : state) {
        // The fixture above and this call are both given true, so the text is written and read
        // with the same form of keys.
        auto packages = qm::decodeApplicationPackagesAnswer(body, true);
        benchmark::DoNotOptimize(packages.data());
    }
    memory.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeApplicationPackagesAnswer)->Arg(20000)->Unit(benchmark::kMillisecond);

// The computer's application policies, a quarter of them with confinement rules.
void BM_DecodeApplicationPoliciesAnswer(benchmark::State& state) {
    const std::string body = qm::test::applicationPoliciesFixture(static_cast<size_t>(state.range(0))).dump();
    for (auto _ : state) {
        // No memory is reported here, and nothing is reserved, so the vector's growth is part of
        // the time. The wire records are a temporary that lives until the inner loop ends, so they
        // exist alongside the converted policies.
        std::vector<qm::QMApplicationPolicy> policies;
        for (const auto& policy :
             qm::decodeWithFullErrorDescription<std::vector<qm::QMApiApplicationPolicy>>(body)) {
            policies.emplace_back(policy);
        }
        benchmark::DoNotOptimize(policies.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeApplicationPoliciesAnswer)->Arg(2000)->Unit(benchmark::kMillisecond);

// A flat list of small numbers: the most nodes per byte an answer can have,
// where building the tree costs the most memory for its size.
void BM_DecodeFlatNumberArray(benchmark::State& state) {
    // The argument is in MiB: 8 gives 8,388,608 bytes. The text starts with two bytes and grows by
    // two, so it meets that size exactly with 4,194,304 numbers, and the closing bracket takes the
    // one extra byte reserved below. Decoded as int64_t, the numbers alone fill 32 MiB.
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::string body = "[0";
    body.reserve(bytes + 1);
    while (body.size() < bytes) body += ",0";
    body += ']';
    const PeakMemory memory;
    for (auto _ : state) {
        auto numbers = qm::decodeWithFullErrorDescription<std::vector<int64_t>>(body);
        benchmark::DoNotOptimize(numbers.data());
    }
    memory.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeFlatNumberArray)->Arg(8)->Unit(benchmark::kMillisecond);

std::vector<qm::QMEvent> uploadEvents(size_t count) {
    // Made once and used for the process and network events; file events carry no hashes. The 32
    // and 64 hex digits are the full lengths of an MD5 and a SHA-256 value.
    qm::QMExecutableHashInfo hashInfo(qm::MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'A')),
                                      qm::SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B')),
                                      std::nullopt,
                                      qm::QMStringHash::fromHexStrWithoutSizeCheck("qm-0123456789"),
                                      std::vector<qm::QMCertificateData>{qm::QMCertificateData(
                                          qm::SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'C')),
                                          "Developer ID Application: Example Corp (TEAM1)", true)});
    std::vector<qm::QMEvent> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // The kinds take turns, so a count of 2000 gives 667 process events, 667 file events and
        // 666 network events. The index in the texts keeps the records distinct.
        switch (i % 3) {
            case 0:
                events.emplace_back(
                    qm::QMProcessEvent(
                        "m", "policy-" + n, "Application " + n, false, qm::QMPolicyActionId::deny,
                        qm::QMEventActionType::execute, "Block", "/Applications/A" + n + ".app",
                        "/Applications/A" + n + ".app/Contents/MacOS/A", "/sbin/launchd", "", "alice",
                        qm::QMEncryptionStatus::encrypted, qm::QMElevationStatus::doNotElevate, {"--flag", n},
                        static_cast<int32_t>(i), 40960, "2026-12-13 10:00:00", std::string("SN-1"),
                        std::string("internal"), false, false, hashInfo, {"/usr/sbin/installer"}),
                    "maintenance-1", "host.example.org");
                break;
            case 1:
                events.emplace_back(
                    qm::QMFileEvent("m", false, qm::QMPolicyActionId::deny, qm::QMEventActionType::write,
                                    "Removable", "storage-1", "/Volumes/USB/file " + n, 1024,
                                    "2026-12-13 10:00:00", "alice", "/bin/cp", static_cast<int32_t>(i),
                                    std::string("SN-2"), std::string("USB"),
                                    qm::QMEncryptionStatus::notEncrypted, false),
                    "maintenance-1", "host.example.org");
                break;
            default:
                events.emplace_back(qm::QMNetworkConnectionEvent(
                                        "m", qm::QMPolicyActionId::pinFolded, qm::QMEventActionType::network,
                                        "/usr/bin/curl", "alice", "2026-12-13 10:00:00", "/usr/bin/curl",
                                        static_cast<int32_t>(i), "No uploads", "network-1", false,
                                        "example.org", "93.184.216.34", "443", "10.0.0.2", n, hashInfo),
                                    "maintenance-1", "host.example.org");
                break;
        }
    }
    return events;
}

// The body of one event upload: conversion of the collected records and their encoding.
void BM_EncodeEventUpload(benchmark::State& state) {
    // Taken before anything is built, as the events are made inside the loop and belong to the
    // peak.
    const PeakMemory memory;
    size_t bytes = 0;
    for (auto _ : state) {
        // The events are a temporary that lasts until the body is complete, so the peak covers
        // both together, and the time includes building and destroying the events.
        const std::string body = qm::QMEvent::encodeList(uploadEvents(static_cast<size_t>(state.range(0))));
        // Saved outside the loop because the body ends with its pass; the input is the same each
        // time, so the last size stands for them all.
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    memory.report(state);
    state.counters["body_KB"] = static_cast<double>(bytes) / 1024.0;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeEventUpload)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
