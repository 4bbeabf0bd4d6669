/*
 * Times four ways of handling one signed Mach-O program, with code sizes of 1 MB and 32 MB. Each
 * benchmark first asks the shared SignedFiles for the path of its size, which builds, signs and
 * writes the program on the first request and gives back the same path afterwards, so this work
 * stays outside the timed loops. Iterations that check a signature make a new SecStaticCode each
 * time. Throughput is reckoned from the size argument, so the rates of the four can be set side by
 * side.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/SecStaticCode.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/files/HashUtils.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

// The check of a code signature beside the plain SHA-256 of the same file,
// which a file seen for the first time needs as well: checked alone, checked
// with the SHA-256 taken from the same read, and the two one after the other.
namespace {

struct SignedFiles {
    // No anchors: the chain is judged but never trusted, as for most files.
    qm::test::TemporarySystemRoot root;
    qm::test::TemporaryDirectory directory;
    qm::test::TestCertificateChain chain = qm::test::TestCertificateChain::make("Bench");
    std::map<int64_t, std::string> paths;

    // The reference points into a std::map node, so it stays valid when another size is added
    // later. There is no lock: calls must not overlap.
    const std::string& path(int64_t size) {
        auto found = paths.find(size);
        if (found != paths.end()) return found->second;
        qm::test::MachOOptions options;
        options.signature = qm::test::MachOOptions::Signature::cms;
        // The options only borrow these certificates; chain is a member and outlives them.
        options.signer = &chain.leaf;
        options.certificates = {&chain.intermediate, &chain.root};
        options.codeSize = static_cast<std::size_t>(size);
        const std::string file = directory / ("program-" + std::to_string(size));
        qm::test::writeFile(file, qm::test::makeMachO(options).bytes, true);
        // Into the page cache before any timing.
        benchmark::DoNotOptimize(qm::HashUtils::sha256(file));
        // Recorded only after the file is written, so a throw before this leaves no entry and the
        // next call builds again.
        return paths.emplace(size, file).first->second;
    }
};

// Built on first use rather than at static initialization, and the directory lasts until the
// program exits.
SignedFiles& files() {
    static SignedFiles instance;
    return instance;
}

void freeDigestContext(EVP_MD_CTX* context) {
    EVP_MD_CTX_free(context);
}

// Returns the 32 raw bytes of the digest, not hex, or an empty string if the pass did not consume
// the whole file. The verdict in valid is set either way.
std::string sha256ByPass(const qm::SecStaticCode& code, bool& valid) {
    const qm::UniqueHandle<EVP_MD_CTX, freeDigestContext> context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    qm::SecStaticCode::FileReadPass pass{
        [&](std::span<const uint8_t> piece) { EVP_DigestUpdate(context.get(), piece.data(), piece.size()); }};
    // The digest grows during this call, through the callback, so it must stand between the init
    // and the final.
    const auto information = code.copySigningInformation(pass);
    valid = information && information->signatureIsValid;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), value, &length);
    return pass.consumedWholeFile ? std::string(reinterpret_cast<char*>(value), length) : std::string();
}

void BM_CodeSigningPlainSHA256(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qm::HashUtils::sha256(path));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CodeSigningCheck(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) {
        const auto information = qm::SecStaticCode::createWithPath(path)->copySigningInformation();
        if (!information || !information->signatureIsValid) state.SkipWithError("signature does not hold");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CodeSigningCheckWithSHA256InOnePass(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) {
        bool valid = false;
        // The temporary code object lives until the end of this full expression, so the reference
        // holds throughout the call.
        benchmark::DoNotOptimize(sha256ByPass(*qm::SecStaticCode::createWithPath(path), valid));
        if (!valid) state.SkipWithError("signature does not hold");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CodeSigningCheckThenSHA256(benchmark::State& state) {
    const std::string& path = files().path(state.range(0));
    for (auto _ : state) {
        const auto information = qm::SecStaticCode::createWithPath(path)->copySigningInformation();
        benchmark::DoNotOptimize(information);
        benchmark::DoNotOptimize(qm::HashUtils::sha256(path));
    }
    // The size is counted once although two steps handle the file, which keeps the rate comparable
    // with the single pass.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_CodeSigningPlainSHA256)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeSigningCheck)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeSigningCheckWithSHA256InOnePass)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeSigningCheckThenSHA256)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
