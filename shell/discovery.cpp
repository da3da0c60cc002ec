// Package discovery: every entry below "shared/" whose name ends in ".bar", in any letter case,
// appended to files in the order the file-tree walk reports it.
#include "shell/shell.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ftw.h>

// Only the path is looked at: a directory named like a package is listed too, and the walk
// still goes into it.
int ftwf(const char* fpath, const struct stat* sb, int typeflag) {
    (void)sb;
    (void)typeflag;
    size_t len = strlen(fpath);
    if (len < 5)
        return 0;
    const char* ext = fpath + len - 4;
    if (ext[0] != '.' || tolower((unsigned char)ext[1]) != 'b' ||
        tolower((unsigned char)ext[2]) != 'a' || tolower((unsigned char)ext[3]) != 'r')
        return 0;
    fprintf(stderr, "fname: %s\n", fpath);
    files.push_back(fpath);
    return 0;
}

// At most 5 directories held open at once; a missing "shared/" simply leaves files as it was.
void walk_packages() {
    ftw("shared/", ftwf, 5);
}
