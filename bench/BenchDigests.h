#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/BenchLatencies.h"
#include "shared/files/HashUtils.h"

namespace qm::benchmarks {

// The bytes of a file a benchmark hashes: the same seed gives the same bytes
// on every run, and different seeds keep two benchmarks' files apart.
template <class Byte = unsigned char>
std::vector<Byte> pseudoRandomBytes(int64_t size, uint32_t seed) {
    std::vector<Byte> bytes(static_cast<std::size_t>(size));
    uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<Byte>(state >> 24);
    }
    return bytes;
}

// What a decision must compute for a file no cache knows, done in memory:
// the decision-path MD5 (above largeFileLimit the head and tail blocks and
// the declared size, little-endian as on this machine; else the whole file)
// and the SHA-256 of all of it. The reference the hashing paths are held to.
inline void openSSLDecisionDigests(benchmark::State& state, int64_t size) {
    const std::vector<unsigned char> bytes = pseudoRandomBytes(size, 7);
    const auto block = static_cast<std::size_t>(HashUtils::largeFileLimit);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            EVP_MD_CTX* md5 = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
            if (bytes.size() > block) {
                EVP_DigestUpdate(md5, bytes.data(), block);
                EVP_DigestUpdate(md5, bytes.data() + bytes.size() - block, block);
                const uint64_t declared = static_cast<uint64_t>(size);
                EVP_DigestUpdate(md5, &declared, sizeof declared);
            } else {
                EVP_DigestUpdate(md5, bytes.data(), bytes.size());
            }
            EVP_DigestFinal_ex(md5, value, &length);
            EVP_MD_CTX_free(md5);
            EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
            return value[0];
        });
    }
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace qm::benchmarks
