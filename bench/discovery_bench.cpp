// Package discovery against its floors, like against like: in this process, the program's walk
// against a bare readdir walk in C's manner that finds the same packages and traces nothing; as
// whole processes, `discovery_walk` (the program's walk and nothing else) against
// `find shared -iname '*.bar'`, both with their output sent to /dev/null. Over the same trees in
// the same run: 10,000 entries shaped like real folders (20 entries in
// each), 10,000 in one flat folder, and 100,000 in folders of 20. Prints min and median of
// interleaved repetitions and the ratios for each tree.
#include "shell/shell.h"

#include <algorithm>
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "min_median.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const int kRepetitions = 9;
const int tree_count = 3;
const char* const tree_names[] = {"10,000 in folders of 20", "10,000 in one flat folder",
                                  "100,000 in folders of 20"};
const int tree_entries[] = {10000, 10000, 100000};
const int tree_per_folder[] = {20, 10000, 20};

// Below `root`/shared, `total` entries in folders of `per_folder` entries each (a quarter of
// them folders, one in ten of those named like a package, until the count is reached), the
// rest files: three in ten are packages, in mixed letter cases, beside look-alikes.
int make_tree(const std::string& root, int per_folder, int total) {
    const char* names[] = {"app%d.bar", "note%d.txt", "APP%d.BAR", "pic%d.png", "x%d.bar.txt",
                           "y%d.xbar",  "z%dbar",     "lib%d.so",  "doc%d.Bar", "data%d.bin"};
    std::deque<std::string> pending = {root + "/shared"};
    fs::create_directories(pending.front());
    int entries = 0, folders = 0, n = 0;
    while (!pending.empty() && entries < total) {
        const std::string dir = pending.front();
        pending.pop_front();
        const int subfolders = per_folder >= total ? 0 : per_folder / 4;
        for (int i = 0; i < per_folder && entries < total; i++, entries++) {
            if (i < subfolders) {
                std::string sub =
                    dir + "/d" + std::to_string(folders) + (folders % 10 == 3 ? ".bar" : "");
                folders++;
                fs::create_directory(sub);
                pending.push_back(sub);
            } else {
                char name[64];
                snprintf(name, sizeof name, names[n % 10], n);
                n++;
                std::ofstream(dir + "/" + name) << "x";
            }
        }
    }
    return entries;
}

std::string tree_dir(const std::string& base, int tree) {
    return base + "/tree" + std::to_string(tree);
}

std::string base_dir;

void BM_walk_packages(benchmark::State& st) {
    fs::current_path(tree_dir(base_dir, static_cast<int>(st.range(0))));
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    size_t found = 0;
    for (auto _ : st) {
        std::vector<std::string>().swap(files);
        walk_packages();
        found = files.size();
    }
    dup2(saved, 2);
    close(saved);
    close(null_fd);
    st.counters["found"] = static_cast<double>(found);
}

// The floor: folders told by the entry's type (stat only where it is unknown or a link), the
// name tested in place in one path buffer, each package's path kept.
void bare_walk(char* path, size_t length, std::vector<std::string>& found) {
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        const size_t n = strlen(name);
        if (length + 1 + n >= PATH_MAX)
            continue;
        path[length] = '/';
        memcpy(path + length + 1, name, n + 1);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (stat(path, &st) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR)
            bare_walk(path, length + 1 + n, found);
        else if (n >= 4 && strcasecmp(name + n - 4, ".bar") == 0)
            found.emplace_back(path, length + 1 + n);
    }
    closedir(dir);
    path[length] = '\0';
}

void BM_bare_walk(benchmark::State& st) {
    fs::current_path(tree_dir(base_dir, static_cast<int>(st.range(0))));
    size_t found = 0;
    for (auto _ : st) {
        std::vector<std::string> packages;
        char path[PATH_MAX] = "shared";
        bare_walk(path, strlen(path), packages);
        found = packages.size();
        benchmark::DoNotOptimize(packages.data());
    }
    st.counters["found"] = static_cast<double>(found);
}

// Runs argv as a whole process in the current folder, its output and errors to /dev/null; false
// when it cannot be started.
bool run_process(char* const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return true;
}

void BM_find_iname(benchmark::State& st) {
    fs::current_path(tree_dir(base_dir, static_cast<int>(st.range(0))));
    char* argv[] = {const_cast<char*>("find"), const_cast<char*>("shared"),
                    const_cast<char*>("-iname"), const_cast<char*>("*.bar"), nullptr};
    for (auto _ : st) {
        if (!run_process(argv)) {
            st.SkipWithError("cannot run find");
            break;
        }
    }
}

void BM_walk_process(benchmark::State& st) {
    fs::current_path(tree_dir(base_dir, static_cast<int>(st.range(0))));
    char* argv[] = {const_cast<char*>(VELLANT_DISCOVERY_WALK), nullptr};
    for (auto _ : st) {
        if (!run_process(argv)) {
            st.SkipWithError("cannot run discovery_walk");
            break;
        }
    }
}

// Several repetitions, interleaved: a single figure swings with whatever else the machine does.
void configure(benchmark::internal::Benchmark* b) {
    b->DenseRange(0, tree_count - 1)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
    bench::with_min(b);
}
BENCHMARK(BM_walk_packages)->Apply(configure);
BENCHMARK(BM_bare_walk)->Apply(configure);
BENCHMARK(BM_find_iname)->Apply(configure);
BENCHMARK(BM_walk_process)->Apply(configure);

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/vellant-discovery-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    base_dir = tmpl;
    const fs::path old = fs::current_path();
    for (int tree = 0; tree < tree_count; tree++)
        printf("tree %s: %d entries below shared/\n", tree_names[tree],
               make_tree(tree_dir(base_dir, tree), tree_per_folder[tree], tree_entries[tree]));

    bench::MinMedianReporter reporter(false);
    bench::run_interleaved(argc, argv, reporter);
    fs::current_path(old);
    fs::remove_all(base_dir);

    printf("real time per walk, min / median of %d repetitions:\n", kRepetitions);
    for (int tree = 0; tree < tree_count; tree++) {
        const std::string arg = "/" + std::to_string(tree);
        const double walk[] = {reporter.min["BM_walk_packages" + arg],
                               reporter.median["BM_walk_packages" + arg]};
        const double find[] = {reporter.min["BM_find_iname" + arg],
                               reporter.median["BM_find_iname" + arg]};
        const double bare[] = {reporter.min["BM_bare_walk" + arg],
                               reporter.median["BM_bare_walk" + arg]};
        const double process[] = {reporter.min["BM_walk_process" + arg],
                                  reporter.median["BM_walk_process" + arg]};
        if (walk[0] <= 0 || find[0] <= 0 || bare[0] <= 0 || process[0] <= 0)
            continue;
        printf("  %s:\n"
               "    in this process: discovery %.2f / %.2f ms, bare walk %.2f / %.2f ms, "
               "ratio %.2f / %.2f (target <= 1.2)\n"
               "    whole processes: discovery_walk %.2f / %.2f ms, find %.2f / %.2f ms, "
               "ratio %.2f / %.2f (target <= 1.5)\n",
               tree_names[tree], walk[0], walk[1], bare[0], bare[1], walk[0] / bare[0],
               walk[1] / bare[1], process[0], process[1], find[0], find[1],
               process[0] / find[0], process[1] / find[1]);
    }
    return 0;
}
