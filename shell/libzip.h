// libzip's calls as the shell makes them, and the archive opened through our own source. Shared
// by the manifest reader and the package check; not part of the shell's public surface. The
// library is opened when the first package is read, not at start-up, which it would slow for a
// user who never opens the package list (it brings the crypto library).
#pragma once

#include <string>
#include <sys/stat.h>
#include <zip.h>

// Each member has its function's own type, from libzip's header.
struct LibZip {
    decltype(&zip_source_function_create) source_function_create;
    decltype(&zip_source_free) source_free;
    decltype(&zip_open_from_source) open_from_source;
    decltype(&zip_discard) discard;
    decltype(&zip_name_locate) name_locate;
    decltype(&zip_stat_init) stat_init;
    decltype(&zip_stat_index) stat_index;
    decltype(&zip_fopen_index) fopen_index;
    decltype(&zip_fread) fread;
    decltype(&zip_fclose) fclose;
    decltype(&zip_get_num_entries) get_num_entries;
    decltype(&zip_get_name) get_name;
    decltype(&zip_source_zip) source_zip;
    decltype(&zip_source_open) source_open;
    decltype(&zip_source_read) source_read;
    decltype(&zip_source_close) source_close;
};

// Filled by load_libzip; all null until then.
extern LibZip libzip;

// False when libzip cannot be opened or lacks a call; the reason is traced once.
bool load_libzip();

// The archive read from fd, a regular file of st's size; fd is the archive's from now on (closed
// here when there is none). Null when it is no zip archive libzip can read.
zip_t* open_archive(int fd, const struct stat& st);

// The bytes of the archive's META-INF/MANIFEST.MF, or false when it has none that can be read
// within 64 KiB.
bool read_manifest(zip_t* archive, std::string& text);

// Whether a manifest's sections after the main one list any file's SHA-512 digest.
bool manifest_lists_digests(const std::string& manifest);
// Whether the archive holds the author's signature (META-INF/AUTHOR.SF with AUTHOR.EC) and the
// signing authority's (META-INF/RDK.SF with RDK.EC).
bool archive_carries_signatures(zip_t* archive);
