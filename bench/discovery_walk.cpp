// One walk of shared/ below the working directory, as the program makes it when its list opens,
// as a whole process: what discovery_bench sets beside a run of `find`. Its trace lines go where
// the program's go (standard error); the benchmark sends them to /dev/null, as it does find's.
#include "shell/shell.h"

int main() {
    walk_packages();
    return files.empty() ? 1 : 0;
}
