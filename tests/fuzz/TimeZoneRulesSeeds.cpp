// Writes the seed corpus of the zone-file fuzzer into the folder given as the
// first argument: the zone files the zone-rule tests build.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/foundation/testing/ZoneFiles.h"
#include "tests/fuzz/SeedFolder.h"

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::vector<std::string> seeds = {
        qm::test::zoneFile(9 * 3600, {}, "<+09>-9"),
        qm::test::zoneFile(3600, {{1577836800, 7200}, {1609459200, -3600}}, ""),
        qm::test::zoneFile(3600, {}, "CET-1CEST,M3.5.0,M10.5.0/3"),
        qm::test::zoneFile(37800, {}, "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"),
        qm::test::zoneFile(7200, {}, "AAA-2BBB,J60/0,J300/0"),
        qm::test::zoneFile(-18000, {}, "EST5EDT,0/0,J365/25"),
    };
    int index = 0;
    for (const auto& seed : seeds) {
        std::ofstream file(*given / ("seed-" + std::to_string(index++)), std::ios::binary | std::ios::trunc);
        file << seed;
        if (!file) {
            std::fprintf(stderr, "cannot write seed %d\n", index - 1);
            return 1;
        }
    }
    return 0;
}
