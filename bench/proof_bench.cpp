// hashAndEncode for algorithms 1 and 2 (100,000 iterations, non-empty challenge) against two
// floors that run the same number of digests over the same block sizes: OpenSSL's EVP
// interface with the digest fetched once and one context reused, and the low-level
// SHA1_*/SHA512_* functions on a context on the stack. Prints min and median over the
// repetitions and the ratio to each floor on standard error, where the report goes too:
// standard output carries hashAndEncode's trace lines.
#define OPENSSL_SUPPRESS_DEPRECATED // the low-level SHA functions are one of the floors
#include "proof/proof.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "min_median.h"

namespace {

const int kIterations = 100000;
const int kRepetitions = 9;
const std::string kPassword = "device-password";
const std::string kSalt = "0123456789ABCDEF";
const std::string kChallenge = "Zx9q-3f1c2b7a-challenge-of-the-service";

size_t hash_length(int algorithm) {
    return algorithm == 1 ? SHA_DIGEST_LENGTH : SHA512_DIGEST_LENGTH;
}

// The digests hashAndEncode runs: per HashPasswordV2 call one first block of 4 + 8 + input
// bytes, then iterations - 1 blocks of 4 + 8 + digest bytes, each digest written straight
// into the next block; the password call first, then the challenge call.
template <typename Digest> void same_digests(int algorithm, Digest digest) {
    const size_t hashLen = hash_length(algorithm);
    const size_t inputs[] = {kPassword.size(), kChallenge.size() + hashLen};
    unsigned char block[4 + 8 + 256] = {0};
    for (size_t input : inputs) {
        digest(block, 4 + 8 + input, block + 12);
        for (int i = 1; i < kIterations; ++i) {
            memcpy(block, &i, 4);
            digest(block, 4 + 8 + hashLen, block + 12);
        }
    }
    benchmark::DoNotOptimize(block);
}

void BM_hashAndEncode(benchmark::State& state) {
    const int algorithm = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            hashAndEncode(kPassword, algorithm, kSalt, kIterations, kChallenge));
}

void BM_evp_fetched_once(benchmark::State& state) {
    const int algorithm = static_cast<int>(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm == 1 ? "SHA1" : "SHA512", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!md || !ctx)
        state.SkipWithError("no digest");
    else
        for (auto _ : state)
            same_digests(algorithm, [&](const unsigned char* in, size_t len, unsigned char* out) {
                EVP_DigestInit_ex2(ctx, md, nullptr);
                EVP_DigestUpdate(ctx, in, len);
                EVP_DigestFinal_ex(ctx, out, nullptr);
            });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void BM_low_level(benchmark::State& state) {
    const int algorithm = static_cast<int>(state.range(0));
    for (auto _ : state)
        same_digests(algorithm, [&](const unsigned char* in, size_t len, unsigned char* out) {
            if (algorithm == 1) {
                SHA_CTX c;
                SHA1_Init(&c);
                SHA1_Update(&c, in, len);
                SHA1_Final(out, &c);
            } else {
                SHA512_CTX c;
                SHA512_Init(&c);
                SHA512_Update(&c, in, len);
                SHA512_Final(out, &c);
            }
        });
}

void configure(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
    bench::with_min(b);
}
BENCHMARK(BM_hashAndEncode)->Apply(configure);
BENCHMARK(BM_evp_fetched_once)->Apply(configure);
BENCHMARK(BM_low_level)->Apply(configure);

} // namespace

int main(int argc, char** argv) {
    // Repetitions of the three run interleaved, so that a burst of load from elsewhere on the
    // machine does not fall on one of them only.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // hashAndEncode traces each call on standard output; keep the report on standard error.
    // CPU time, because the machine is shared: wall time also counts the waits for a core.
    bench::MinMedianReporter reporter(true, isatty(2) ? benchmark::ConsoleReporter::OO_Defaults
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fprintf(stderr, "CPU time per response, min / median of %d repetitions:\n", kRepetitions);
    for (int algorithm : {1, 2}) {
        const std::string arg = "/" + std::to_string(algorithm);
        const double ours[] = {reporter.min["BM_hashAndEncode" + arg],
                               reporter.median["BM_hashAndEncode" + arg]};
        const double evp[] = {reporter.min["BM_evp_fetched_once" + arg],
                              reporter.median["BM_evp_fetched_once" + arg]};
        const double low[] = {reporter.min["BM_low_level" + arg],
                              reporter.median["BM_low_level" + arg]};
        if (ours[0] <= 0 || evp[0] <= 0 || low[0] <= 0)
            continue;
        fprintf(stderr,
                "algorithm %d: hashAndEncode %.2f / %.2f ms; EVP fetched once %.2f / %.2f ms, "
                "ratio %.2f / %.2f (target <= 1.2); low-level SHA %.2f / %.2f ms, ratio %.2f / "
                "%.2f\n",
                algorithm, ours[0], ours[1], evp[0], evp[1], ours[0] / evp[0], ours[1] / evp[1],
                low[0], low[1], ours[0] / low[0], ours[1] / low[1]);
    }
    return 0;
}
