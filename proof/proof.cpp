// The challenge response: salt bytes from the service's salt text, an iterated salted
// digest of the password and of the challenge, and upper-case hex of the result.
#include "proof/proof.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

const char HEX_CHARS[] = "0123456789ABCDEF";

// Digest length of an iterated algorithm, 0 for a number that has no digest here.
int digest_length(int algorithm) {
    switch (algorithm) {
    case 1:
        return SHA_DIGEST_LENGTH;
    case 2:
        return SHA512_DIGEST_LENGTH;
    default:
        return 0;
    }
}

// The digest of the iteration, looked up once per HashPasswordV2 call and run through one
// reused context: the legacy EVP_sha1()/EVP_sha512() handles are looked up again on every
// init, and the one-shot SHA1()/SHA512() also make and free a context per call, which costs
// more than the digest of a block this short.
struct Digester {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    int algorithm;

    explicit Digester(int algorithm) : algorithm(algorithm) {
        md = EVP_MD_fetch(nullptr, algorithm == 1 ? "SHA1" : "SHA512", nullptr);
        ctx = md ? EVP_MD_CTX_new() : nullptr;
    }
    ~Digester() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;

    // `out` may lie inside `in`: the input is consumed before the digest is written. Without
    // a context (no memory) the one-shot functions give the same bytes.
    void run(const unsigned char* in, size_t len, unsigned char* out) {
        if (ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, in, len) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1)
            return;
        if (algorithm == 1)
            SHA1(in, len, out);
        else
            SHA512(in, len, out);
    }
};

// The hash that hashAndEncode makes of the password and of the joined challenge block: plain
// SHA-1 for algorithm 0, else the iterated digest. Returns a malloc'ed block (possibly of
// length 0) and its length.
char* hash_block(int algorithm, const unsigned char* salt, int iterations, const char* data,
                 int dataLen, int* outLen) {
    if (algorithm == 0) {
        *outLen = 0;
        unsigned char* digest = static_cast<unsigned char*>(malloc(SHA_DIGEST_LENGTH));
        if (!digest)
            return nullptr;
        SHA1(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(dataLen), digest);
        *outLen = SHA_DIGEST_LENGTH;
        return reinterpret_cast<char*>(digest);
    }
    return HashPasswordV2(algorithm, reinterpret_cast<const char*>(salt), 8, iterations, data,
                          dataLen, outLen);
}

} // namespace

unsigned char* salt_bytes(const std::string& saltText) {
    std::string text = saltText;
    if (text.size() < 16)
        text.insert(0, 16 - text.size(), '0');
    if (text.size() > 16)
        text.erase(0, text.size() - 16);

    // calloc: bytes after a pair that does not convert stay 0.
    unsigned char* bytes = static_cast<unsigned char*>(calloc(8, 1));
    if (!bytes)
        return nullptr;
    const char* s = text.c_str();
    for (size_t i = 0; i < 8; ++i) {
        unsigned int value = 0;
        if (sscanf(s + 2 * i, "%2x", &value) != 1)
            break;
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
    }
    return bytes;
}

char* HashPasswordV2(int algorithm, const char* salt, int saltLen, int iterations, const char* data,
                     int dataLen, int* outLen) {
    // An algorithm without a digest gives an empty block rather than unwritten bytes.
    const int hashLen = digest_length(algorithm);
    *outLen = hashLen;
    unsigned char* digest = static_cast<unsigned char*>(malloc(hashLen > 0 ? hashLen : 1));
    if (!digest) {
        *outLen = 0;
        return nullptr;
    }
    if (hashLen == 0)
        return reinterpret_cast<char*>(digest);

    const size_t saltBytes = saltLen > 0 ? static_cast<size_t>(saltLen) : 0;
    const size_t dataBytes = dataLen > 0 ? static_cast<size_t>(dataLen) : 0;
    const size_t hashBytes = static_cast<size_t>(hashLen);
    // One working block big enough for the first block and every later one, so the loop
    // never allocates.
    const size_t firstLen = 4 + saltBytes + dataBytes;
    const size_t laterLen = 4 + saltBytes + hashBytes;
    unsigned char* block =
        static_cast<unsigned char*>(malloc(firstLen > laterLen ? firstLen : laterLen));
    if (!block) {
        free(digest);
        *outLen = 0;
        return nullptr;
    }
    Digester digester(algorithm);

    memset(block, 0, 4);
    if (saltBytes)
        memcpy(block + 4, salt, saltBytes);
    if (dataBytes)
        memcpy(block + 4 + saltBytes, data, dataBytes);
    // Every digest after the first lands straight in the block's digest field, where the
    // next iteration reads it.
    unsigned char* const previous = block + 4 + saltBytes;
    digester.run(block, firstLen, iterations > 1 ? previous : digest);

    for (int i = 1; i < iterations; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        block[0] = static_cast<unsigned char>(n & 0xFF);
        block[1] = static_cast<unsigned char>((n >> 8) & 0xFF);
        block[2] = static_cast<unsigned char>((n >> 16) & 0xFF);
        block[3] = static_cast<unsigned char>((n >> 24) & 0xFF);
        digester.run(block, laterLen, i + 1 < iterations ? previous : digest);
    }

    free(block);
    return reinterpret_cast<char*>(digest);
}

std::string hexEncode(char* data, int len) {
    std::string out;
    if (len <= 0 || !data)
        return out;
    out.reserve(2 * static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        out += HEX_CHARS[b >> 4];
        out += HEX_CHARS[b & 0x0F];
    }
    return out;
}

std::string hashAndEncode(const std::string& password, int algorithm, const std::string& salt,
                          int iterations, const std::string& challenge) {
    unsigned char* saltBytes = salt_bytes(salt);
    if (!saltBytes)
        return std::string();
    // The password never appears here, nor does the response.
    printf("hashAndEncode algorithm %d salt %s iterations %d challenge %s\n", algorithm,
           salt.c_str(), iterations, challenge.c_str());

    int hashLen = 0;
    char* hash = hash_block(algorithm, saltBytes, iterations, password.c_str(),
                            static_cast<int>(strlen(password.c_str())), &hashLen);

    const size_t n = strlen(challenge.c_str());
    if (n > 0 && hash) {
        const size_t joinedLen = n + static_cast<size_t>(hashLen);
        char* joined = static_cast<char*>(malloc(joinedLen));
        if (joined) {
            memcpy(joined, challenge.c_str(), n);
            if (hashLen > 0)
                memcpy(joined + n, hash, static_cast<size_t>(hashLen));
            printf("hashlen + clen %d\n", static_cast<int>(joinedLen));
            free(hash);
            hash = hash_block(algorithm, saltBytes, iterations, joined, static_cast<int>(joinedLen),
                              &hashLen);
            free(joined);
        } else {
            free(hash);
            hash = nullptr;
            hashLen = 0;
        }
    }

    std::string response = hexEncode(hash, hashLen);
    free(hash);
    free(saltBytes);
    return response;
}
