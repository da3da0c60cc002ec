// libzip's calls as the shell makes them, and the archive opened through our own source. Shared
// by the manifest reader and the package check; not part of the shell's public surface. The
// library is opened when the first package is read, not at start-up, which it would slow for a
// user who never opens the package list (it brings the crypto library).
#pragma once

#include <string>
#include <vector>
#include <sys/stat.h>
#include <zip.h>

#include "late/late.h"

// A member for each call of shell/libzip_calls.h, of its function's own type.
struct LibZip {
#define VELLANT_LATE_CALL VELLANT_LATE_MEMBER
#include "libzip_calls.h"
#undef VELLANT_LATE_CALL
};

// Filled by load_libzip; all null until then.
extern LibZip libzip;

// Opens libzip, once for the process. False when it cannot be opened or lacks a call; the reason
// is traced the first time.
bool load_libzip();

// The package file at path opened for reading, as the manifest reader and the check open it: a
// FIFO does not block, and only a regular file is kept (st then describes it). -1 otherwise.
int open_package_file(const std::string& path, struct stat& st);

// The archive read from fd, a regular file of st's size; fd is the archive's from now on (closed
// here when there is none). Null when it is no zip archive libzip can read.
zip_t* open_archive(int fd, const struct stat& st);

// The bytes of the archive's META-INF/MANIFEST.MF, or false when it has none that can be read
// within 64 KiB.
bool read_manifest(zip_t* archive, std::string& text);

// A file that a manifest's section after the main one lists with its SHA-512 digest.
struct ListedFile {
    std::string name;
    std::string digest; // as the manifest writes it
};
// The files a manifest lists with a digest, in its order; in each section the first of a header
// name (without letter case) wins, and a section without both is passed over.
std::vector<ListedFile> listed_files(const std::string& manifest);
// Whether a manifest's sections after the main one list any file's SHA-512 digest.
bool manifest_lists_digests(const std::string& manifest);
// Whether the archive holds the author's signature (META-INF/AUTHOR.SF with AUTHOR.EC) and the
// signing authority's (META-INF/RDK.SF with RDK.EC).
bool archive_carries_signatures(zip_t* archive);
