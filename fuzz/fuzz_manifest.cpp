// The package manifest's reader over manifests of the fuzzer's choosing: each input is the text
// of META-INF/MANIFEST.MF, stored (not compressed) in a zip archive the harness writes, and read
// as the confirmation reads a package. Zero bytes, control characters, lone CRs, long lines and
// continuations all reach the parser this way, past libzip's checksums.
//
// Checked besides the sanitizers: a read gives the same answer twice; a package is one with a
// name; no field holds a line break (a line ends a field); a manifest over 64 KiB is no package.
#include "shell/shell.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string archive_path;

void check(bool ok, const char* what) {
    if (ok)
        return;
    fprintf(stderr, "manifest check failed: %s\n", what);
    abort();
}

uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A zip archive with one stored entry.
std::string archive(const std::string& name, const std::string& data) {
    const uint32_t crc = crc32(data);
    const uint32_t size = static_cast<uint32_t>(data.size());
    std::string zip;
    put32(zip, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0u})
        put16(zip, v);
    put32(zip, crc);
    put32(zip, size);
    put32(zip, size);
    put16(zip, static_cast<uint32_t>(name.size()));
    put16(zip, 0);
    zip += name + data;
    const uint32_t directory = static_cast<uint32_t>(zip.size());
    put32(zip, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u})
        put16(zip, v);
    put32(zip, crc);
    put32(zip, size);
    put32(zip, size);
    put16(zip, static_cast<uint32_t>(name.size()));
    for (uint32_t v : {0u, 0u, 0u, 0u})
        put16(zip, v);
    put32(zip, 0);
    put32(zip, 0);
    zip += name;
    const uint32_t directory_size = static_cast<uint32_t>(zip.size()) - directory;
    put32(zip, 0x06054b50);
    for (uint32_t v : {0u, 0u, 1u, 1u})
        put16(zip, v);
    put32(zip, directory_size);
    put32(zip, directory);
    put16(zip, 0);
    return zip;
}

bool no_line_break(const std::string& field) {
    return field.find_first_of("\r\n") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    archive_path = (std::filesystem::temp_directory_path() /
                    ("vellant-manifest-" + std::to_string(getpid()) + ".bar"))
                       .string();
    atexit([] { unlink(archive_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string manifest(reinterpret_cast<const char*>(data), size);
    FILE* file = fopen(archive_path.c_str(), "wb");
    check(file != nullptr, "cannot write the archive");
    const std::string zip = archive("META-INF/MANIFEST.MF", manifest);
    check(fwrite(zip.data(), 1, zip.size(), file) == zip.size(), "cannot write the archive");
    fclose(file);

    const PackageInfo info = read_package_info(archive_path);
    const PackageInfo again = read_package_info(archive_path);
    check(info.ok == again.ok && info.name == again.name && info.version == again.version &&
              info.author == again.author && info.application == again.application,
          "two reads of one archive differ");
    check(!info.ok || !info.name.empty(), "a package without a name");
    check(info.ok || (info.name.empty() && info.version.empty() && info.author.empty() &&
                      info.application.empty()),
          "fields of no package");
    check(no_line_break(info.name) && no_line_break(info.version) && no_line_break(info.author) &&
              no_line_break(info.application),
          "a field holds a line break");
    check(size <= 64 * 1024 || !info.ok, "a manifest over 64 KiB read");
    return 0;
}
