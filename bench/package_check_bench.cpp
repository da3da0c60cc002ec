// The check of a package against its manifest's digests, over a package of 64 MiB in 16 files,
// against SHA-512 by OpenSSL's EVP over the same 16 files' bytes already in memory: like against
// like, the check's own costs (reading the archive through libzip, the manifest, the compare)
// are the difference. The package is written once by Python's zipfile with stored entries (the
// figure the ratio is for) and once deflated (printed beside it: inflating costs more than the
// digest). `openssl dgst -sha512` over the 16 files, as a whole process, is printed for reference.
// Prints min and median of interleaved repetitions and their ratios.
#include "shell/shell.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "min_median.h"

namespace fs = std::filesystem;

namespace {

const int kRepetitions = 7;
const int file_count = 16;
fs::path dir;
std::vector<std::string> contents; // the files' bytes, as the digest reads them in memory

const char* const make_py = R"(
import base64, hashlib, os, sys, zipfile
d = sys.argv[1]
files = []
for i in range(16):
    data = os.urandom(4 << 20) if i % 2 else bytes(range(256)) * (16 << 10)
    files.append(('native/lib%02d.so' % i, data))
    open(os.path.join(d, 'file%02d' % i), 'wb').write(data)
m = 'Package-Name: org.example.bench\nPackage-Version: 1.0\n'
for n, data in files:
    m += '\nArchive-Asset-Name: %s\nArchive-Asset-SHA-512-Digest: %s\n' % (
        n, base64.b64encode(hashlib.sha512(data).digest()).decode())
for name, method in (('stored.bar', zipfile.ZIP_STORED), ('deflated.bar', zipfile.ZIP_DEFLATED)):
    with zipfile.ZipFile(os.path.join(d, name), 'w', method, compresslevel=1) as z:
        z.writestr('META-INF/MANIFEST.MF', m)
        for n, data in files:
            z.writestr(n, data)
)";

bool prepare() {
    dir = fs::temp_directory_path() / ("vellant-check-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream((dir / "make.py").string()) << make_py;
    const std::string command =
        "python3 '" + (dir / "make.py").string() + "' '" + dir.string() + "'";
    if (system(command.c_str()) != 0)
        return false;
    for (int i = 0; i < file_count; ++i) {
        char name[16];
        snprintf(name, sizeof name, "file%02d", i);
        std::ifstream in((dir / name).string(), std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return true;
}

void BM_CheckStored(benchmark::State& state) {
    const std::string path = (dir / "stored.bar").string();
    for (auto _ : state)
        if (check_package_digests(path).outcome != PackageCheck::CHECKED)
            state.SkipWithError("the package did not check");
}

void BM_CheckDeflated(benchmark::State& state) {
    const std::string path = (dir / "deflated.bar").string();
    for (auto _ : state)
        if (check_package_digests(path).outcome != PackageCheck::CHECKED)
            state.SkipWithError("the package did not check");
}

void BM_EvpInMemory(benchmark::State& state) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[64];
    unsigned int length = 0;
    for (auto _ : state) {
        for (const std::string& data : contents) {
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, data.data(), data.size());
            EVP_DigestFinal_ex(ctx, digest, &length);
            benchmark::DoNotOptimize(digest);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void BM_OpensslDgstProcess(benchmark::State& state) {
    const std::string command =
        "cd '" + dir.string() + "' && openssl dgst -sha512 file* >/dev/null";
    for (auto _ : state)
        if (system(command.c_str()) != 0)
            state.SkipWithError("openssl dgst failed");
}

} // namespace

BENCHMARK(BM_CheckStored)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Apply([](auto* b) { bench::with_min(b); });
BENCHMARK(BM_CheckDeflated)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Apply([](auto* b) { bench::with_min(b); });
BENCHMARK(BM_EvpInMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Apply([](auto* b) { bench::with_min(b); });
BENCHMARK(BM_OpensslDgstProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Apply([](auto* b) { bench::with_min(b); });

int main(int argc, char** argv) {
    if (!prepare()) {
        fprintf(stderr, "cannot write the benchmark's packages\n");
        return 1;
    }
    bench::MinMedianReporter reporter(false);
    bench::run_interleaved(argc, argv, reporter);
    const double evp_min = reporter.min["BM_EvpInMemory"],
                 evp_med = reporter.median["BM_EvpInMemory"];
    if (evp_min > 0 && evp_med > 0) {
        printf("check of 64 MiB, stored entries / EVP SHA-512 in memory: min %.3f, median %.3f "
               "(target 1.15)\n",
               reporter.min["BM_CheckStored"] / evp_min,
               reporter.median["BM_CheckStored"] / evp_med);
        printf("check of 64 MiB, deflated entries / EVP SHA-512 in memory: min %.3f, median %.3f\n",
               reporter.min["BM_CheckDeflated"] / evp_min,
               reporter.median["BM_CheckDeflated"] / evp_med);
        printf("check of 64 MiB, stored entries / openssl dgst -sha512 as a process: min %.3f, "
               "median %.3f\n",
               reporter.min["BM_CheckStored"] / reporter.min["BM_OpensslDgstProcess"],
               reporter.median["BM_CheckStored"] / reporter.median["BM_OpensslDgstProcess"]);
        printf("openssl dgst -sha512 as a process / EVP SHA-512 in memory: min %.3f, median %.3f\n",
               reporter.min["BM_OpensslDgstProcess"] / evp_min,
               reporter.median["BM_OpensslDgstProcess"] / evp_med);
    }
    fs::remove_all(dir);
    return 0;
}
