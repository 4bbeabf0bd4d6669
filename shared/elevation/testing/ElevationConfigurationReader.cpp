// Reads the elevation configuration file in a loop, as the authorization
// plug-in does, while the test's own process rewrites it. After each read it
// appends one byte to the progress file, so that the writer can let it keep
// up; it prints every distinct configuration it read (its JSON text, or
// "none"), then "errors <count>" and the first failure's text, and creates
// the done file when it is over.
//
// Usage: qm_elevation_configuration_reader <database> <progress-file> <done-file>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "shared/elevation/ElevationConfigurationDatabase.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: qm_elevation_configuration_reader <database> <progress-file> <done-file>\n";
        return 2;
    }
    std::ofstream progress(argv[2], std::ios::app | std::ios::binary);
    // A bound, not a wait: the reader stops by itself even when the writer
    // never gives it two configurations to see.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    constexpr long kEnoughReads = 200;
    std::set<std::string> seen;
    long reads = 0;
    long errors = 0;
    std::string firstError;
    try {
        qm::ElevationConfigurationDatabase database(argv[1]);
        while (std::chrono::steady_clock::now() < deadline && (seen.size() < 2 || reads < kEnoughReads)) {
            ++reads;
            try {
                const auto configuration = database.read();
                seen.insert(configuration ? configuration->toJSON().dump() : "none");
            } catch (const std::exception& error) {
                if (errors++ == 0) firstError = error.what();
            }
            progress.put('.').flush();
        }
    } catch (const std::exception& error) {
        ++errors;
        firstError = error.what();
    }
    for (const auto& text : seen) std::cout << text << '\n';
    std::cout << "errors " << errors << ' ' << firstError << '\n';
    std::cout.flush();
    std::ofstream(argv[3]) << reads << '\n';
    return 0;
}
