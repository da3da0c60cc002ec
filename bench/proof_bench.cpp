// hashAndEncode for algorithms 1 and 2 (100,000 iterations, non-empty challenge) against the
// limit: the same number of digests of the same block sizes through one digest context made
// once and reused. A third figure does the same digests with OpenSSL's one-shot SHA1()/SHA512(),
// which look the algorithm up and allocate on every call. Prints the ratios on standard
// error, where the report goes too: standard output carries hashAndEncode's trace lines.
#include "proof/proof.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kIterations = 100000;
const std::string kPassword = "device-password";
const std::string kSalt = "0123456789ABCDEF";
const std::string kChallenge = "Zx9q-3f1c2b7a-challenge-of-the-service";

int hash_length(int algorithm) {
    return algorithm == 1 ? SHA_DIGEST_LENGTH : SHA512_DIGEST_LENGTH;
}

// The digests hashAndEncode runs: per HashPasswordV2 call one first block of 4 + 8 + input
// bytes, then iterations - 1 blocks of 4 + 8 + digest bytes; the password call first, then the
// challenge call over the challenge and the password's digest.
template <typename Digest> void same_digests(int algorithm, Digest digest) {
    const size_t hashLen = static_cast<size_t>(hash_length(algorithm));
    const size_t inputs[] = {kPassword.size(), kChallenge.size() + hashLen};
    unsigned char block[4 + 8 + 256] = {0};
    unsigned char out[SHA512_DIGEST_LENGTH];
    for (size_t input : inputs) {
        digest(block, 4 + 8 + input, out);
        for (int i = 1; i < kIterations; ++i) {
            memcpy(block, &i, 4);
            memcpy(block + 12, out, hashLen);
            digest(block, 4 + 8 + hashLen, out);
        }
    }
    benchmark::DoNotOptimize(out);
}

void BM_hashAndEncode(benchmark::State& state) {
    const int algorithm = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            hashAndEncode(kPassword, algorithm, kSalt, kIterations, kChallenge));
}

void BM_limit(benchmark::State& state) {
    const int algorithm = static_cast<int>(state.range(0));
    const EVP_MD* md = algorithm == 1 ? EVP_sha1() : EVP_sha512();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state)
        same_digests(algorithm, [&](const unsigned char* in, size_t len, unsigned char* out) {
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, in, len);
            EVP_DigestFinal_ex(ctx, out, nullptr);
        });
    EVP_MD_CTX_free(ctx);
}

void BM_oneshot(benchmark::State& state) {
    const int algorithm = static_cast<int>(state.range(0));
    for (auto _ : state)
        same_digests(algorithm, [&](const unsigned char* in, size_t len, unsigned char* out) {
            if (algorithm == 1)
                SHA1(in, len, out);
            else
                SHA512(in, len, out);
        });
}

BENCHMARK(BM_hashAndEncode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_limit)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_oneshot)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Keeps the CPU time per iteration of each benchmark (the median when repetitions are asked
// for) so that main can print the ratios. CPU time, because the machine is shared: wall time
// also counts the waits for a core.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(2) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> cpu_time;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.iterations <= 0)
                continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (median || (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.str())))
                cpu_time[r.run_name.str()] = r.GetAdjustedCPUTime();
            if (median)
                medians.insert(r.run_name.str());
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    std::set<std::string> medians;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // hashAndEncode traces each call on standard output; keep the report on standard error.
    RatioReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (int algorithm : {1, 2}) {
        const std::string arg = "/" + std::to_string(algorithm);
        const double ours = reporter.cpu_time["BM_hashAndEncode" + arg];
        const double limit = reporter.cpu_time["BM_limit" + arg];
        const double oneshot = reporter.cpu_time["BM_oneshot" + arg];
        if (ours <= 0 || limit <= 0 || oneshot <= 0)
            continue;
        fprintf(stderr,
                "algorithm %d: hashAndEncode / limit ratio: %.2f (target <= 1.25); "
                "one-shot digests / limit: %.2f\n",
                algorithm, ours / limit, oneshot / limit);
    }
    return 0;
}
