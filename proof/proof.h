// The challenge response: the device password and the service's algorithm, salt,
// iteration count and challenge turned into the upper-case hex text the service checks.
// Byte blocks are malloc'ed and released by the caller with free().
#pragma once

#include <string>

// 8 bytes from a salt text of (up to) 16 hex digits.
unsigned char* salt_bytes(const std::string& saltText);
// Iterated salted digest: algorithm 1 is SHA-1, 2 is SHA-512.
char* HashPasswordV2(int algorithm, const char* salt, int saltLen, int iterations, const char* data,
                     int dataLen, int* outLen);
std::string hexEncode(char* data, int len);
std::string hashAndEncode(const std::string& password, int algorithm, const std::string& salt,
                          int iterations, const std::string& challenge);
