/*
 * Times the decoding of a large JSON list into structs and, for scale, the parsing of the same
 * text by nlohmann::json alone. policyAnswer builds the text before the timed loop, so its cost
 * stays out of both figures. The decoder fills each struct through its static fromJSON, and an
 * entry's nested hashes are decoded from within that entry's own call. Both benchmarks report
 * bytes per second over equal text, which makes the two rates comparable.
 */
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace {

struct BenchHash {
    std::string type;
    std::string value;
    static BenchHash fromJSON(const qm::QMJSONObject& json) {
        return {json.required<std::string>("hashType"), json.required<std::string>("hash")};
    }
};

// Shaped like one entry of a policy answer: a few texts, numbers, flags, an
// optional and a nested list.
struct BenchPolicyFile {
    int64_t id;
    std::string path;
    std::optional<std::string> bundleId;
    std::optional<int64_t> policyId;
    bool enabled;
    double score;
    std::vector<BenchHash> hashes;

    // The braces fill the members by position, so the values must stay in the order in which the
    // members are declared. The key "unused" is not asked for here.
    static BenchPolicyFile fromJSON(const qm::QMJSONObject& json) {
        return {json.required<int64_t>("id"),
                json.required<std::string>("path"),
                json.optional<std::string>("bundleId"),
                json.optional<int64_t>("policyId"),
                json.required<bool>("enabled"),
                json.required<double>("score"),
                json.required<std::vector<BenchHash>>("hashes")};
    }
};

std::string policyAnswer(int count) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        // An odd i gets a bundleId text and an even one null, so half the entries have no value
        // for the optional: entry 1 holds "com.example.app1", entry 2 null. Enabled is true for 0,
        // 3, 6 and so on.
        list.push_back(
            {{"id", i},
             {"path", "/Applications/Example " + std::to_string(i) + ".app/Contents/MacOS/Example"},
             {"bundleId", i % 2 ? nlohmann::json("com.example.app" + std::to_string(i)) : nlohmann::json()},
             {"policyId", 1000 + i},
             {"enabled", i % 3 == 0},
             {"score", i * 0.5},
             {"unused", "ignored by the decoder"},
             {"hashes",
              {{{"hashType", "SHA256"}, {"hash", std::string(64, 'A')}},
               {{"hashType", "MD5"}, {"hash", std::string(32, 'B')}}}}});
    }
    return list.dump();
}

void BM_DecodePolicyAnswer(benchmark::State& state) {
    const std::string body = policyAnswer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto files = qm::decodeWithFullErrorDescription<std::vector<BenchPolicyFile>>(body);
        benchmark::DoNotOptimize(files.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodePolicyAnswer)->Arg(20000)->Unit(benchmark::kMillisecond);

// The JSON library building its own document, for comparison: the decoder
// reads the parser's events into a flat document instead.
void BM_ParsePolicyAnswerOnly(benchmark::State& state) {
    const std::string body = policyAnswer(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParsePolicyAnswerOnly)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
