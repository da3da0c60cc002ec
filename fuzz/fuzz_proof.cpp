// hashAndEncode over arbitrary inputs. The first byte picks the algorithm (any int8 value,
// so unknown numbers come up often), the second the iteration count; the rest splits at
// 0xFF bytes into salt text, password and challenge.
#include "proof/proof.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // hashAndEncode traces every call on standard output.
    check(freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int algorithm = static_cast<int8_t>(data[0]);
    // Negative counts matter as much as positive ones; large ones only cost time.
    const int iterations = static_cast<int8_t>(data[1]) % 40;
    std::string fields[3];
    size_t f = 0;
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 0xFF && f < 2)
            ++f;
        else
            fields[f] += static_cast<char>(data[i]);
    }
    const std::string& salt = fields[0];

    unsigned char* bytes = salt_bytes(salt);
    check(bytes != nullptr);
    free(bytes);

    const std::string response = hashAndEncode(fields[1], algorithm, salt, iterations, fields[2]);
    const size_t expected = algorithm == 0 || algorithm == 1 ? 40 : algorithm == 2 ? 128 : 0;
    check(response.size() == expected);
    for (char c : response)
        check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    return 0;
}
