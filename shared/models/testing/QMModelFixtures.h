/*
 * Builds JSON bodies in which every value follows from an item's index or a seed, so the same
 * arguments give the same body on each run. Remainders of the index switch the variants on and
 * off, which spreads them evenly over a large answer. The package builder regroups the output of
 * the file builder, and the policy builder embeds a confinement body in some of its policies.
 */
#pragma once

// Generated server answers of realistic size, shared by the model tests and the benchmarks.
// Header-only and test-side: it brings in the whole JSON library.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/root/Hex.h"

namespace qm::test {

// Fills the text with one digit per step of a xorshift generator, taking the low four bits of the
// state. Seed 0 starts at state 1, which the three shifts turn into 0x40822041, so its first digit
// is 1.
inline std::string fixtureHexText(uint64_t seed, size_t length) {
    std::string text(length, '0');
    // The 1 keeps seed 0 away from state 0, which the shifts would never leave. The product may
    // wrap, which is defined for unsigned numbers.
    uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = hexDigit(static_cast<unsigned>(state & 0xf), HexCase::lower);
    }
    return text;
}

// An application files answer: `count` files over a few hundred applications and a few dozen
// certificates, with MD5, SHA-256 and product hashes, and some files without a launching process
// or installer. PascalCase keys when `pascalCase`, else camelCase.
inline nlohmann::json applicationFilesFixture(size_t count, bool pascalCase, size_t applications = 300,
                                              size_t certificates = 40) {
    auto key = [pascalCase](const char* camel) {
        std::string name(camel);
        // Turns "fullPath" into "FullPath"; the arithmetic holds only for a name that starts with
        // a lower-case letter.
        if (pascalCase) name[0] = static_cast<char>(name[0] - 'a' + 'A');
        return name;
    };
    nlohmann::json files = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
        // Files are dealt to the applications in turn, so file 301 of the default 300 belongs to
        // application 1. With files to make, neither applications nor certificates may be 0, as
        // both are divisors.
        const size_t application = i % applications;
        const size_t hashLength = i % 3 == 0 ? 32 : (i % 3 == 1 ? 64 : 40);
        nlohmann::json file = nlohmann::json::object();
        file[key("applicationFileId")] = static_cast<int64_t>(100000 + i);
        // Every fifth path ends in a wildcard; the others name a tool of their own.
        file[key("fullPath")] = "/Applications/Application " + std::to_string(application) +
                                ".app/Contents/MacOS/" +
                                (i % 5 == 0 ? std::string("*") : "tool" + std::to_string(i));
        // The index is the seed, so a file's hash is the same for the same index whatever the
        // count. No file is left without a hash.
        file[key("hash")] = fixtureHexText(i, hashLength);
        file[key("cert")] = i % 7 == 0
                                ? std::string()
                                : "Developer ID Application: Maker " + std::to_string(i % certificates) +
                                      " (TEAM" + std::to_string(i % certificates) + ")";
        file[key("processPath")] = i % 4 == 0 ? "/usr/bin/*" : "";
        file[key("applicationId")] =
            "8c1f" + std::to_string(10000 + application) + "-0000-4000-8000-000000000000";
        file[key("installedBy")] = i % 6 == 0 ? "/usr/sbin/installer" : "";
        // Neither pair has both bounds above 0, which fileMayMatch needs before it compares a
        // size.
        file[key("minSize")] = i % 9 == 0 ? 0 : -1;
        file[key("maxSize")] = i % 9 == 0 ? 1048576 : -1;
        // By QMTransactionType's codes, files 0, 11, 22 and so on are removals and the rest are
        // additions.
        file[key("transactionType")] = i % 11 == 0 ? 2 : 1;
        // The related file is at half the index: file 26 names 100013, and file 0 names itself.
        file[key("relatedAppFileId")] = static_cast<int64_t>(i % 13 == 0 ? 100000 + i / 2 : 0);
        files.push_back(std::move(file));
    }
    return files;
}

// A package answer: the files above grouped by application.
inline nlohmann::json applicationPackagesFixture(size_t count, bool pascalCase, size_t applications = 300) {
    const nlohmann::json files = applicationFilesFixture(count, pascalCase, applications);
    const char* filesKey = pascalCase ? "ApplicationFiles" : "applicationFiles";
    const char* idKey = pascalCase ? "ApplicationId" : "applicationId";
    const char* countKey = pascalCase ? "AppFileCount" : "appFileCount";
    nlohmann::json packages = nlohmann::json::array();
    // Every application gets a package, so with fewer files than applications the later ones keep
    // an empty list and a count of 0.
    for (size_t application = 0; application < applications; ++application) {
        nlohmann::json package = nlohmann::json::object();
        package[idKey] = "8c1f" + std::to_string(10000 + application) + "-0000-4000-8000-000000000000";
        package[filesKey] = nlohmann::json::array();
        packages.push_back(std::move(package));
    }
    // The remainder must be the one applicationFilesFixture uses, or files would land in a package
    // with another application's id. With 301 files and 300 applications, package 0 holds files 0
    // and 300.
    for (size_t i = 0; i < files.size(); ++i) packages[i % applications][filesKey].push_back(files[i]);
    // Counted only after all files are dealt out.
    for (auto& package : packages) package[countKey] = package[filesKey].size();
    return packages;
}

// A confinement body with eight file rules, four network rules and one associated application. An
// even seed restricts spawning; file and network access are restricted for any seed.
inline nlohmann::json pinfoldingPolicyFixture(size_t seed) {
    nlohmann::json files = nlohmann::json::array();
    // The action changes with each rule and the permission with every second one, so rules 0 to 3
    // cover all four pairs of codes and rules 4 to 7 repeat them.
    for (size_t i = 0; i < 8; ++i) {
        files.push_back({{"path", "/Users/*/Documents/Project " + std::to_string(seed + i) + "/*"},
                         {"action", 1 + static_cast<int>(i % 2)},
                         {"permission", 1 + static_cast<int>((i / 2) % 2)}});
    }
    nlohmann::json network = nlohmann::json::array();
    // Even rules name an address range and odd ones a tag: seed 8 gives tag:9 and tag:11. Only the
    // first rule has port -1.
    for (size_t i = 0; i < 4; ++i) {
        network.push_back(
            {{"server", i % 2 ? "tag:" + std::to_string(seed + i) : "10." + std::to_string(i) + ".0.0/16"},
             {"port", i == 0 ? -1 : 443},
             {"action", 1 + static_cast<int>(i % 2)}});
    }
    return {{"restrictApplicationSpawning", seed % 2 == 0},
            {"restrictFileAccess", true},
            {"restrictNetworkAccess", true},
            {"pfFilePolicy", files},
            {"pfNetworkPolicy", network},
            {"pfAssociatedApplicationPolicy",
             nlohmann::json::array({{{"name", "Helper " + std::to_string(seed)},
                                     {"applicationId", "helper-" + std::to_string(seed)}}})}};
}

// An application policies answer; every fourth policy confines its application.
inline nlohmann::json applicationPoliciesFixture(size_t count) {
    nlohmann::json policies = nlohmann::json::array();
    // Fields that use the same divisor move together: a policy has an end date exactly when its
    // monitorOnly is 0, and is confined exactly when its elevationStatus is 0. Policy 9 has
    // actionId "2", monitorOnly 0 and elevationStatus 1.
    for (size_t i = 0; i < count; ++i) {
        nlohmann::json policy = {
            {"policyId", "policy-" + std::to_string(i)},
            {"organizationId", "organization-1"},
            {"policyName", "Policy " + std::to_string(i)},
            {"applicationId", i == 0 ? "00000000-0000-0000-0000-000000000000"
                                     : "8c1f" + std::to_string(10000 + i) + "-0000-4000-8000-000000000000"},
            {"applicationName", "Application " + std::to_string(i)},
            {"actionId", std::to_string(i % 7)},
            {"schedule", nlohmann::json::array({{{"day", 2}, {"startMinute", 480}, {"duration", 540}}})},
            {"deviceType", "USB\r\nThunderbolt"},
            {"policyType", "application"},
            {"monitorOnly", static_cast<int>(i % 3)},
            {"logAction", i % 2 == 0},
            {"appVer", static_cast<int64_t>(i)},
            {"endDate", i % 3 == 0 ? "2030-01-31T23:59:59" : ""},
            {"killRunningProcesses", i % 5 == 0},
            {"isEnabled", true},
            {"pinFold", i % 4 == 0},
            {"elevationStatus", static_cast<int>(i % 4)},
            {"canSelfApprove", i % 2 == 1},
        };
        // The condition matches pinFold's, so the flag and the body come together; other policies
        // lack the key altogether. The seeds passed are multiples of four, so each of these bodies
        // restricts spawning.
        if (i % 4 == 0) policy["advPFPolicy"] = pinfoldingPolicyFixture(i);
        policies.push_back(std::move(policy));
    }
    return policies;
}

}  // namespace qm::test
