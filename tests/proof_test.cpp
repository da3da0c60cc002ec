// The challenge response against digests computed once with another implementation of the
// scheme (python3 hashlib) and pasted here; the code under test never makes its own oracle.
#include "proof/proof.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Releases a buffer with free instead of the delete that unique_ptr would use by default; mixing
// the two kinds of allocation is undefined. Taking void* lets one deleter serve both the char and
// the unsigned char buffers. unique_ptr does not call it for a null pointer.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// Bridges the unsigned bytes of a salt to hexEncode, which works on plain char. The length counts
// bytes, not digits: 8 bytes give 16 digits.
std::string hex_of(const unsigned char* bytes, int len) {
    return hexEncode(reinterpret_cast<char*>(const_cast<unsigned char*>(bytes)), len);
}

// A salt text always becomes eight bytes, aligned to the right. "ABC" is padded on the left and
// ends in 0A BC, an odd count such as 15 digits gets one leading zero, and of the 18 digits in
// "FF0123456789ABCDEF" the first two are dropped. Both letter cases are read.
TEST(SaltBytes, Conversions) {
    // The texts are std::string so that one can hold a NUL. That literal is written in two pieces
    // because "\0" directly followed by 56 would be read as one octal escape. Its 16 characters
    // are 4 digits, the NUL and 11 digits: the pairs 01 and 23 convert, the pair starting with the
    // NUL does not, and the rest stays zero.
    const std::pair<std::string, const char*> cases[] = {
        {"", "0000000000000000"},
        {"ABC", "0000000000000ABC"},
        {"123456789ABCDEF", "0123456789ABCDEF"},
        {"0123456789abcdef", "0123456789ABCDEF"},
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"FF0123456789ABCDEF", "0123456789ABCDEF"},
        // A pair that converts nothing stops the reading; the rest stays zero.
        {"01234567zz89ABCD", "0123456700000000"},
        {"zz23456789ABCDEF", "0000000000000000"},
        {std::string("0123\0"
                     "56789ABCDEF",
                     16),
         "0123000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("salt text '" + c.first + "'");
        // The caller owns the returned buffer, so each pass of the loop frees its own.
        std::unique_ptr<unsigned char, FreeDeleter> bytes(salt_bytes(c.first));
        // A fatal check, since the next line reads through the pointer. It leaves the whole test,
        // so the remaining cases are not run either.
        ASSERT_NE(bytes, nullptr);
        // salt_bytes reports no length; the result is read as eight bytes whatever the length of
        // the text.
        EXPECT_EQ(hex_of(bytes.get(), 8), c.second);
    }
}

TEST(HexEncode, Bytes) {
    // '\xff' and '\x80' are negative where char is signed. Without a conversion to unsigned they
    // would be widened with their sign and not give the two digits FF and 80. The zero byte shows
    // that the length, not a NUL, ends the reading.
    char bytes[] = {'\x00', '\xff', 'a', 'b', 'c', '\x7f', '\x80'};
    EXPECT_EQ(hexEncode(bytes, 7), "00FF6162637F80");
    EXPECT_EQ(hexEncode(bytes + 2, 3), "616263");
    EXPECT_EQ(hexEncode(bytes, 0), "");
    // A negative length counts as nothing to encode, the same as zero.
    EXPECT_EQ(hexEncode(bytes, -3), "");
}

// Counts of 0, 1 and -5 expect the same digest, so the first round is run whatever the count says.
// A count of 2 is the first that changes the result.
TEST(HashPasswordV2, IterationCounts) {
    // The same eight bytes that the salt text "0123456789ABCDEF" converts to. The array also holds
    // a terminating NUL, which stays out of the digest because the call passes 8 as the length.
    const char salt[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    struct Case {
        int algorithm;
        int iterations;
        const char* digest; // over 4 bytes of i, the salt and "secret" (then the previous digest)
    } cases[] = {
        {1, 0, "28235E9D5B06B2A056175151C52DF0F02FED1E4A"},
        {1, 1, "28235E9D5B06B2A056175151C52DF0F02FED1E4A"},
        {1, -5, "28235E9D5B06B2A056175151C52DF0F02FED1E4A"},
        {1, 2, "281351690E3C9BC99DD7E3680756C657DED4438D"},
        {2, 0,
         "2E68A5FAA7C161B294C082CCF972FFC7B4AFD8E0F0F77B893F083917063738208D62BACF6ED5A974"
         "65D1B7E948FA031191A2BEB6D829E17F51D232C67F7270D3"},
        {2, 1,
         "2E68A5FAA7C161B294C082CCF972FFC7B4AFD8E0F0F77B893F083917063738208D62BACF6ED5A974"
         "65D1B7E948FA031191A2BEB6D829E17F51D232C67F7270D3"},
        {2, 2,
         "BE000CDDE05866EE254DD7040D59BBA0F8EE10EA814AC980A37FA6206808D66E0595AB098DB5BF0C"
         "A80A8731A40BA71F26C2539A832BB0D4C422E04FC0B12D12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + ", iterations " +
                     std::to_string(c.iterations));
        // Starts at a value no digest can have, so a call that leaves it alone is noticed.
        // hexEncode then gets -1 and returns an empty text instead of reading past the buffer.
        int len = -1;
        // The password length is passed as well: 6 for "secret", without its NUL.
        Block digest(HashPasswordV2(c.algorithm, salt, 8, c.iterations, "secret", 6, &len));
        ASSERT_NE(digest, nullptr);
        // The digest is raw bytes: 20 for algorithm 1 and 64 for algorithm 2.
        EXPECT_EQ(len, c.algorithm == 1 ? 20 : 64);
        EXPECT_EQ(hexEncode(digest.get(), len), c.digest);
    }
}

// Regression test for an algorithm without a digest: its length must not come from whatever
// the caller's integer held.
TEST(HashPasswordV2, UnknownAlgorithmGivesAnEmptyDigest) {
    // 0 counts as unknown here, although hashAndEncode accepts it: the unsalted form does not
    // exist at this level.
    for (int algorithm : {-1, 0, 3, 1000}) {
        SCOPED_TRACE(algorithm);
        int len = 12345;
        Block digest(HashPasswordV2(algorithm, "saltsalt", 8, 10, "pw", 2, &len));
        // Even without a digest the caller gets a pointer it can free, with length 0 to say that
        // nothing is in it.
        EXPECT_NE(digest, nullptr);
        EXPECT_EQ(len, 0);
    }
}

// One full exchange. The salt is the hex text, not its bytes, and the response is upper-case hex.
// Being plain C strings, these fields cannot show what happens after a NUL; TextsStopAtTheFirstNul
// covers that.
struct ResponseCase {
    const char* password;
    int algorithm;
    const char* salt;
    int iterations;
    const char* challenge;
    const char* response;
};

TEST(HashAndEncode, Responses) {
    // Rows that share a response state a rule. Algorithm 0 ignores salt and iterations, as its
    // first two rows show. For algorithms 1 and 2 the counts 0 and 1 agree. The salts
    // "123456789ABCDEF", "0123456789abcdef" and "FF0123456789ABCDEF" agree because they convert to
    // the same eight bytes. Changing one such row alone breaks the rule it stands for.
    const ResponseCase cases[] = {
        {"secret", 0, "0123456789ABCDEF", 1000, "challenge",
         "0203D7158FFCA736074F2B1C49825626E21AE2DD"},
        {"secret", 0, "", 0, "challenge", "0203D7158FFCA736074F2B1C49825626E21AE2DD"},
        {"", 0, "0123456789ABCDEF", 5, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"secret", 0, "0123456789ABCDEF", 5, "", "E5937D08C6B48E1212D1437483308CBA6F117DF9"},
        {"", 0, "0123456789ABCDEF", 5, "challenge", "1F59EC6E2AF8ADD5F2079795CCB23C4BF622E80A"},
        {"secret", 1, "0123456789ABCDEF", 0, "challenge",
         "BF0808023E1E66F98C20277FF7CD8E8C7FF22793"},
        {"secret", 1, "0123456789ABCDEF", 1, "challenge",
         "BF0808023E1E66F98C20277FF7CD8E8C7FF22793"},
        {"secret", 1, "0123456789ABCDEF", -5, "challenge",
         "BF0808023E1E66F98C20277FF7CD8E8C7FF22793"},
        {"secret", 1, "0123456789ABCDEF", 2, "challenge",
         "7BADC989545844885D39D3F5E8BDD76FD907F8DC"},
        {"secret", 1, "0123456789ABCDEF", 20000, "challenge",
         "2EE8E7C0087974CAD271A5DD64E988471FBBA50C"},
        {"secret", 1, "0123456789ABCDEF", 1000, "", "67AA3766AE3577F910F49C3A1B12B80C6F6A552D"},
        {"", 1, "0123456789ABCDEF", 1000, "", "E2A64027349F10548BA31353B60AB28E1E761F6D"},
        {"", 1, "0123456789ABCDEF", 1000, "challenge", "0C2C92E70952BA040F78616A9350D1E9A03EFF3E"},
        {"secret", 1, "", 3, "challenge", "E094021612413F3F3B43632D6A791FF8238F1185"},
        {"secret", 1, "ABC", 3, "challenge", "5E709C0EB7C851F13D158CF4CFA7F86CCA93505A"},
        {"secret", 1, "123456789ABCDEF", 3, "challenge",
         "938D51664C1930FA1CE5F26D4C1F32132F42A997"},
        {"secret", 1, "0123456789abcdef", 3, "challenge",
         "938D51664C1930FA1CE5F26D4C1F32132F42A997"},
        {"secret", 1, "FF0123456789ABCDEF", 3, "challenge",
         "938D51664C1930FA1CE5F26D4C1F32132F42A997"},
        {"secret", 1, "01234567zz89ABCD", 3, "challenge",
         "4A7F8DF83A5885EA4FDD3A77EF47E929A21271C2"},
        {"secret", 2, "0123456789ABCDEF", 0, "challenge",
         "17D0568DE01F5802ACD13CE40A973904BEF0A2962B39B1389AEC304D712EFEF99E8975924DB43E9DB9DD8AF54"
         "58BCB3DB4B610A3C8B58A16181016B10D121DCC"},
        {"secret", 2, "0123456789ABCDEF", 1, "challenge",
         "17D0568DE01F5802ACD13CE40A973904BEF0A2962B39B1389AEC304D712EFEF99E8975924DB43E9DB9DD8AF54"
         "58BCB3DB4B610A3C8B58A16181016B10D121DCC"},
        {"secret", 2, "0123456789ABCDEF", 2, "challenge",
         "5348B4F131BE63A21DD6914CA68E66551897A561AE362BB73A071B4CB4D2D183AE7BBA4DF8D38791DBD787DBA"
         "41DBF0EB8072B6DDA5175FE6A0DACDAA882A0E5"},
        {"secret", 2, "0123456789ABCDEF", 20000, "challenge",
         "5479FF74B93F1260657319C2C0BF56A0953B002F74093EEE3CC389F612912DA593760DB4E734A0321357014D7"
         "DD56D0AEBB737311840E7CF863EAB0C042283BA"},
        {"secret", 2, "0123456789ABCDEF", 1000, "",
         "DC0A80459FEDA23A5C4B4CFB90951BEA3DBE181D63C0173C56FEB47092969A002FCE39C2A9FB26077F0EB1095"
         "3A3B427A6A27261FDD6932519D9E584B439B61B"},
        {"", 2, "0123456789ABCDEF", 1000, "",
         "36F8527BFA57E598FA86EF79B82FCCD01A4387AB62403D72E7619B7EBA15F253115E5EC65F78C4FCD8EAEF4F1"
         "9DFF4433108A6FB3BA95689DE169F84B589025A"},
        {"", 2, "0123456789ABCDEF", 1000, "challenge",
         "BC490F2A97BA3758CB98D4265BF007400726A4FF9AB7F8D241C88F1206C580C8E4A6580895960EECC1D9FF313"
         "3686677A17E770DD7D0007EC5FEB68A30B80617"},
        {"p@ss w0rd!", 2, "8899AABBCCDDEEFF", 1000,
         "a much longer challenge text of the service, 1234567890 1234567890 1234567890 1234567890 "
         "1234567890",
         "2A8C3955F0D083DA716717A79D36AF2B2166526496C8513EDE36601B9DA1E160233E783AEAE1A37256846E012"
         "2E10A702814E3FCE76F093698983F87FE6620FD"},
        {"p@ss w0rd!", 2, "ABC", 7, "challenge",
         "1D6A60DBBA98C4E471EB9FF0B4D1E7D9741A92EB1AA37B80E76D6E09318C5756AB4567C9FEFBFCA777532BBEF"
         "E3F27C0795503CFACD90C65341F518354B0EADA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "password '" << c.password << "' algorithm "
                                        << c.algorithm << " salt '" << c.salt << "' iterations "
                                        << c.iterations << " challenge '" << c.challenge << "'");
        // gtest allows one capture of stdout at a time, so each pass must end its own before the
        // next begins.
        testing::internal::CaptureStdout();
        const std::string response =
            hashAndEncode(c.password, c.algorithm, c.salt, c.iterations, c.challenge);
        // Ends the capture before the first check, so that gtest's own failure messages are
        // printed and do not mix with the trace.
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(response, c.response);
        // Two hex digits per byte: 64 bytes give 128 characters, 20 bytes give 40.
        EXPECT_EQ(response.size(), c.algorithm == 2 ? 128u : 40u);

        // The trace names the inputs the service sent, never the password or the response.
        EXPECT_NE(trace.find(c.salt), std::string::npos) << trace;
        // An empty text is found at position 0 of any string, so for the rows with an empty salt
        // or challenge these two checks hold whatever was printed.
        EXPECT_NE(trace.find(c.challenge), std::string::npos) << trace;
        // For the same reason an empty password has to be skipped: it would be found in every
        // trace and fail the check.
        if (*c.password) {
            EXPECT_EQ(trace.find(c.password), std::string::npos) << trace;
        }
        EXPECT_EQ(trace.find(response), std::string::npos) << trace;
        // The expected line gives the digest length plus the challenge length: "challenge" has 9
        // characters, so 29 for algorithms 0 and 1 and 73 for algorithm 2. The newline at its end
        // keeps 29 from matching a longer number such as 290.
        const size_t clen = strlen(c.challenge);
        const std::string joined =
            "hashlen + clen " + std::to_string(clen + (c.algorithm == 2 ? 64 : 20)) + "\n";
        // With an empty challenge there is nothing to join to the digest, and the line must be
        // absent altogether.
        if (clen) {
            EXPECT_NE(trace.find(joined), std::string::npos) << trace;
        } else {
            EXPECT_EQ(trace.find("hashlen + clen"), std::string::npos) << trace;
        }
    }
}

// The strings are built with explicit lengths, because from a bare literal std::string would
// itself stop at the NUL and the test would prove nothing. "challenge\0x" is 9 + 1 + 1 = 11
// characters.
TEST(HashAndEncode, TextsStopAtTheFirstNul) {
    testing::internal::CaptureStdout();
    // SHA-1 of "sec", the challenge being empty up to its NUL.
    EXPECT_EQ(hashAndEncode(std::string("sec\0ret", 7), 0, "", 0, std::string("\0ch", 3)),
              "920A25EF686C4F7CA6AD23DD109D3AD653161832");
    // The challenge stops at its NUL too: same response as the plain "challenge" case.
    EXPECT_EQ(hashAndEncode("secret", 1, "0123456789ABCDEF", 2, std::string("challenge\0x", 11)),
              "7BADC989545844885D39D3F5E8BDD76FD907F8DC");
    // The trace is not needed here, but the capture still has to be ended, or the next test that
    // starts one would abort.
    testing::internal::GetCapturedStdout();
}

TEST(HashAndEncode, UnknownAlgorithmGivesAnEmptyResponse) {
    // 0 is missing from this list because it is a valid algorithm for hashAndEncode, unlike for
    // HashPasswordV2.
    for (int algorithm : {-1, 3, 255}) {
        SCOPED_TRACE(algorithm);
        testing::internal::CaptureStdout();
        EXPECT_EQ(hashAndEncode("secret", algorithm, "0123456789ABCDEF", 10, "challenge"), "");
        // The empty challenge is tried too, since the trace checks above show that it is handled
        // differently from a challenge with text. Neither way may an unknown algorithm produce a
        // response.
        EXPECT_EQ(hashAndEncode("secret", algorithm, "0123456789ABCDEF", 10, ""), "");
        testing::internal::GetCapturedStdout();
    }
}

} // namespace
