#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "shared/files/HashUtils.h"
#include "tests/support/TemporaryDirectory.h"

// File digests beside OpenSSL's own rate over the same bytes in memory: the
// files are read once before timing, so both sides work from memory and the
// difference is what reading through the file costs.
namespace {

struct HashingFiles {
    qm::test::TemporaryDirectory directory;
    std::map<int64_t, std::string> paths;
    std::map<int64_t, std::vector<unsigned char>> contents;

    const std::string& path(int64_t size) {
        auto found = paths.find(size);
        if (found != paths.end()) return found->second;
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        uint32_t state = 7;
        for (auto& byte : bytes) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<unsigned char>(state >> 24);
        }
        const std::string file = directory / ("file-" + std::to_string(size));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
        // Into the page cache before any timing.
        benchmark::DoNotOptimize(qm::HashUtils::md5(file, 0));
        contents.emplace(size, std::move(bytes));
        return paths.emplace(size, file).first->second;
    }
};

HashingFiles& files() {
    static HashingFiles instance;
    return instance;
}

void memoryDigest(benchmark::State& state, const EVP_MD* algorithm) {
    files().path(state.range(0));
    const auto& bytes = files().contents.at(state.range(0));
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), value, &length, algorithm, nullptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSSLMemorySHA256(benchmark::State& state) {
    memoryDigest(state, EVP_sha256());
}
void BM_OpenSSLMemoryMD5(benchmark::State& state) {
    memoryDigest(state, EVP_md5());
}

void BM_FileSHA256(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qm::HashUtils::sha256(path));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Declared size 0 asks for the MD5 of the whole file, whatever its length.
void BM_FileMD5Whole(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qm::HashUtils::md5(path, 0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The decision-path MD5: head and tail only above 1,024,000 bytes, so its
// cost stays flat as the file grows.
void BM_FileMD5HeadAndTail(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qm::HashUtils::md5(path, state.range(0)));
}

// What the one-pass read must match: the decision-path MD5 (head, tail and
// the declared size above the limit, little-endian as on this machine) and
// the SHA-256 of the same bytes, in memory.
void BM_OpenSSLMemoryMD5HeadTailAndSHA256(benchmark::State& state) {
    files().path(state.range(0));
    const auto& bytes = files().contents.at(state.range(0));
    const auto block = static_cast<std::size_t>(qm::HashUtils::largeFileLimit);
    const uint64_t declared = bytes.size();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
        if (bytes.size() > block) {
            EVP_DigestUpdate(md5, bytes.data(), block);
            EVP_DigestUpdate(md5, bytes.data() + bytes.size() - block, block);
            EVP_DigestUpdate(md5, &declared, sizeof declared);
        } else {
            EVP_DigestUpdate(md5, bytes.data(), bytes.size());
        }
        EVP_DigestFinal_ex(md5, value, &length);
        EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(value);
    }
    EVP_MD_CTX_free(md5);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FileMD5AndSHA256OnePass(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qm::HashUtils::md5AndSha256(path, state.range(0)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int64_t kMB = 1 << 20;
// 256 KB is hashed on one thread; from 1 MB on the two digests are
// computed side by side.
#define HASHING_SIZES \
    ->Arg(kMB / 4)->Arg(1 * kMB)->Arg(32 * kMB)->Arg(256 * kMB)->Unit(benchmark::kMillisecond)->UseRealTime()

BENCHMARK(BM_OpenSSLMemorySHA256) HASHING_SIZES;
BENCHMARK(BM_FileSHA256) HASHING_SIZES;
BENCHMARK(BM_OpenSSLMemoryMD5) HASHING_SIZES;
BENCHMARK(BM_FileMD5Whole) HASHING_SIZES;
BENCHMARK(BM_FileMD5HeadAndTail) HASHING_SIZES;
BENCHMARK(BM_OpenSSLMemoryMD5HeadTailAndSHA256) HASHING_SIZES;
BENCHMARK(BM_FileMD5AndSHA256OnePass) HASHING_SIZES;

}  // namespace
