// Random mutations of valid server bodies must either decode or fail with the
// decoder's own error: never crash, never leak another exception. The seed is
// fixed so that a failure reproduces.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMCheckin.h"
#include "shared/models/QMConfiguration.h"
#include "shared/models/QMExecutableHashInfo.h"

namespace qm {
namespace {

using nlohmann::json;

// The mutations start from this valid body. It nests arrays of objects and mixes text, numbers and
// booleans, so that a random edit can hit many different decoding paths.
const char* const checkinBody = R"({
  "apiServers": [{"name": "https://a.example", "cost": 1}, {"name": "https://b.example", "cost": 2}],
  "shouldRestart": false, "policyRefreshIntervalSeconds": 30, "uploadBaseline": true,
  "maintenanceModes": [{"maintenanceId": "m", "type": "learning", "startDate": "2026-01-02T03:04:05",
    "endDate": "2026-01-03T03:04:05", "users": ["alice"], "computerId": "c", "application": "a",
    "permitEnd": true, "appliesToType": 1, "maintenanceTypeId": 3, "addedBy": "admin",
    "computerInstallDate": "2025-01-01T00:00:00"}],
  "updatePath": "stable", "policyVersion": 7, "storagePolicyVersion": 3, "nacPolicyVersion": 4,
  "organizationId": "org", "products": ["appcontrol", "storagecontrol"],
  "exclusions": [{"processPath": "/usr/bin/tool", "type": 1, "username": "", "filePathPattern": "*"}],
  "options": ["Debug"], "serviceActionObjects": [{"type": 13}, {"type": 19, "value": 1}, {"type": 16, "value": "x"}]
})";

// A field without "value" and a null settings list are included so that optional members are part
// of the starting point.
const char* const configurationBody = R"([
  {"configurationType": 2, "configurationSettings": [{"configurationFieldGroupId": 1,
    "fields": [{"configurationFieldId": 1, "value": "Help"}, {"configurationFieldId": 4}]}]},
  {"configurationType": 1, "configurationSettings": null}
])";

const char* const executableBody = R"({"md5Hash": "00112233445566778899AABBCCDDEEFF", "qmHash": "q",
  "certificatesData": [{"sha": "", "subject": "Example Corp", "validCert": true}]})";

// Produces damaged variants of a JSON tree or of its text. Every choice draws from one generator,
// so a result depends on the seed and on all earlier calls; adding or reordering a draw changes
// every later case. Another standard library may also give another sequence for the same seed,
// because the distribution's algorithm is not standardised.
class Mutator {
  public:
    explicit Mutator(std::uint32_t seed) : random_(seed) {}

    // Replaces, removes or adds one value somewhere in the tree.
    json structural(json tree) {
        std::vector<json*> nodes;
        // The root is collected as well, so the whole body can be replaced. The pointers hold only
        // until the tree changes, which is why a call makes a single edit. The tree is the
        // function's own copy, and the caller's stays intact.
        collect(tree, nodes);
        json& target = *nodes[pick(nodes.size())];
        switch (pick(4)) {
            case 0:
                target = randomValue(2);
                break;
            case 1:
                // The emptiness check is needed because pick(0) would wrap to a huge upper bound
                // and the iterator would run past the end.
                if (target.is_object() && !target.empty()) {
                    auto it = target.begin();
                    std::advance(it, static_cast<std::ptrdiff_t>(pick(target.size())));
                    target.erase(it);
                } else if (target.is_array() && !target.empty()) {
                    target.erase(pick(target.size()));
                } else {
                    // A scalar or an empty container has nothing to remove, so it becomes null
                    // instead.
                    target = nullptr;
                }
                break;
            case 2:
                if (target.is_array())
                    target.push_back(randomValue(2));
                else if (target.is_object())
                    target[randomKey()] = randomValue(2);
                else
                    target = randomValue(0);
                break;
            default:
                // Keeps the key and changes its value, which tests type checks on keys the decoder
                // may know.
                if (target.is_object() && !target.empty()) {
                    auto it = target.begin();
                    std::advance(it, static_cast<std::ptrdiff_t>(pick(target.size())));
                    it.value() = randomValue(1);
                } else {
                    // Wraps two copies of the value in an array, so that a scalar or a list
                    // appears one level deeper than expected.
                    target = json::array({target, target});
                }
        }
        return tree;
    }

    // Flips, drops, inserts or truncates bytes of the text.
    std::string textual(std::string text) {
        const std::size_t edits = 1 + pick(4);
        // Makes one to four edits but stops once the text is empty, since pick needs at least one
        // byte to choose from.
        for (std::size_t i = 0; i < edits && !text.empty(); ++i) {
            const std::size_t at = pick(text.size());
            switch (pick(4)) {
                case 0:
                    text[at] = static_cast<char>(pick(256));
                    break;
                case 1:
                    // Removes one to eight bytes; erase stops at the end of the text, so no bound
                    // check is needed.
                    text.erase(at, 1 + pick(8));
                    break;
                case 2:
                    // The literal has 24 characters, so the index never reaches its terminator.
                    // Change both together. The last two are bytes that do not form valid UTF-8 by
                    // themselves.
                    text.insert(at, 1, "{}[]\",:0-.eE\\ nulltrue\xC3\xFF"[pick(24)]);
                    break;
                default:
                    // A cut at position 0 leaves an empty text, which is handed to the decoder as
                    // well.
                    text.resize(at);
                    break;
            }
        }
        return text;
    }

  private:
    // Returns 0 to n - 1, as both bounds of the distribution are inclusive: pick(4) gives 0, 1, 2
    // or 3. n must be at least 1.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    static void collect(json& node, std::vector<json*>& nodes) {
        nodes.push_back(&node);
        if (node.is_structured()) {
            for (auto& child : node) collect(child, nodes);
        }
    }

    std::string randomKey() {
        // All but "x" occur as keys in the bodies above, so an added entry can overwrite a value
        // that the decoder reads.
        static const char* const keys[] = {"type",       "value", "cost",   "name",
                                           "apiServers", "users", "fields", "x"};
        return keys[pick(std::size(keys))];
    }

    json randomValue(int depth) {
        // At depth 0 only the ten scalar cases can be drawn, which ends the recursion. Each
        // container passes on depth - 1, so randomValue(2) nests at most two deep.
        switch (pick(depth > 0 ? 12 : 10)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                // Gives -25 to 24, a range that mixes small listed codes with unlisted and
                // negative ones.
                return static_cast<std::int64_t>(pick(50)) - 25;
            case 3:
                return INT64_MAX;
            case 4:
                // Larger than a signed 64-bit integer can hold, so a decoder must check the range
                // before it converts.
                return UINT64_MAX;
            case 5:
                return -1.5;
            case 6:
                return 1e300;
            case 7:
                return "";
            case 8:
                return std::string(static_cast<std::size_t>(pick(70)), 'a');
            case 9:
                // 0xC3 announces a two-byte character, but 0x28 cannot continue one.
                return "\xC3\x28 not utf-8";
            case 10:
                return json::array({randomValue(depth - 1)});
            default:
                return json{{randomKey(), randomValue(depth - 1)}};
        }
    }

    std::mt19937 random_;
};

// Decodes and reports whether it worked; any exception but the decoder's is a
// test failure.
template <class T>
bool decodesOrFailsCleanly(const std::string& body, int& decoded) {
    // Both outcomes the decoder may have count as true, and only a successful one raises decoded.
    // False means that a failure has already been recorded together with the body.
    try {
        (void)decodeWithFullErrorDescription<T>(body);
        ++decoded;
        return true;
    } catch (const JSONDecoderError&) {
        return true;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected " << error.what() << " for " << body;
        return false;
    } catch (...) {
        ADD_FAILURE() << "unexpected exception for " << body;
        return false;
    }
}

template <class T>
void mutateAndDecode(const char* original, std::uint32_t seed, int rounds) {
    Mutator mutator(seed);
    const json tree = json::parse(original);
    int decoded = 0;
    for (int round = 0; round < rounds; ++round) {
        // Each round starts again from the valid tree, so damage does not pile up until nothing
        // decodes.
        json mutated = mutator.structural(tree);
        // Rounds 0, 3, 6 and so on get a second edit, to reach combinations that a single one
        // cannot.
        if (round % 3 == 0) mutated = mutator.structural(std::move(mutated));
        // Invalid UTF-8 cannot be dumped strictly; such bytes are what a bad
        // server would send, so keep them as they are.
        const std::string text = mutated.dump(-1, ' ', false, json::error_handler_t::ignore);
        // A failed assertion leaves the function at once, so the first bad body ends the run.
        ASSERT_TRUE(decodesOrFailsCleanly<T>(text, decoded));
        // The same text is damaged once more at byte level, which also yields malformed JSON. With
        // 2500 rounds a test makes 5000 decoding attempts.
        ASSERT_TRUE(decodesOrFailsCleanly<T>(mutator.textual(text), decoded));
    }
    // Some mutations leave the body valid (an ignored key, a fallback code).
    EXPECT_GT(decoded, 0);
    ::testing::Test::RecordProperty("decoded", decoded);
}

TEST(QMDecodingRobustness, MutatedCheckinBodies) {
    mutateAndDecode<QMCheckin>(checkinBody, 1, 2500);
}

TEST(QMDecodingRobustness, MutatedConfigurationBodies) {
    // The list type matters here: the body's root is an array, and edits may change the root
    // itself.
    mutateAndDecode<std::vector<QMConfiguration>>(configurationBody, 2, 2500);
}

TEST(QMDecodingRobustness, MutatedExecutableIdentities) {
    mutateAndDecode<QMExecutableHashInfo>(executableBody, 3, 1000);
}

}  // namespace
}  // namespace qm
