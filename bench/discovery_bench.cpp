// Package discovery against `find shared -iname '*.bar'` over the same tree in the same run,
// on two trees of 10,000 entries: one shaped like real folders (20 entries in each) and one
// flat folder holding them all. Prints min and median of interleaved repetitions and the
// ratio for each tree.
#include "shell/shell.h"

#include <algorithm>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "min_median.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const int tree_entries = 10000;
const int kRepetitions = 9;
const char* const tree_names[] = {"folders of 20", "one flat folder"};

// Below `root`/shared, 10,000 entries in folders of `per_folder` entries each (a quarter of
// them folders, one in ten of those named like a package, until the count is reached), the
// rest files: three in ten are packages, in mixed letter cases, beside look-alikes.
int make_tree(const std::string& root, int per_folder) {
    const char* names[] = {"app%d.bar", "note%d.txt", "APP%d.BAR", "pic%d.png", "x%d.bar.txt",
                           "y%d.xbar",  "z%dbar",     "lib%d.so",  "doc%d.Bar", "data%d.bin"};
    std::deque<std::string> pending = {root + "/shared"};
    fs::create_directories(pending.front());
    int entries = 0, folders = 0, n = 0;
    while (!pending.empty() && entries < tree_entries) {
        const std::string dir = pending.front();
        pending.pop_front();
        const int subfolders = per_folder >= tree_entries ? 0 : per_folder / 4;
        for (int i = 0; i < per_folder && entries < tree_entries; i++, entries++) {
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
    return base + (tree == 0 ? "/folders" : "/flat");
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

void BM_find_iname(benchmark::State& st) {
    fs::current_path(tree_dir(base_dir, static_cast<int>(st.range(0))));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("find"), const_cast<char*>("shared"),
                    const_cast<char*>("-iname"), const_cast<char*>("*.bar"), nullptr};
    for (auto _ : st) {
        pid_t pid;
        if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
            st.SkipWithError("cannot run find");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Several repetitions, interleaved: a single figure swings with whatever else the machine does.
void configure(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
    bench::with_min(b);
}
BENCHMARK(BM_walk_packages)->Apply(configure);
BENCHMARK(BM_find_iname)->Apply(configure);

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/vellant-discovery-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    base_dir = tmpl;
    const fs::path old = fs::current_path();
    for (int tree = 0; tree < 2; tree++)
        printf("tree %s: %d entries below shared/\n", tree_names[tree],
               make_tree(tree_dir(base_dir, tree), tree == 0 ? 20 : tree_entries));

    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    benchmark::Initialize(&argc, args.data());
    bench::MinMedianReporter reporter(false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fs::current_path(old);
    fs::remove_all(base_dir);

    printf("real time per walk, min / median of %d repetitions:\n", kRepetitions);
    for (int tree = 0; tree < 2; tree++) {
        const std::string arg = "/" + std::to_string(tree);
        const double walk[] = {reporter.min["BM_walk_packages" + arg],
                               reporter.median["BM_walk_packages" + arg]};
        const double find[] = {reporter.min["BM_find_iname" + arg],
                               reporter.median["BM_find_iname" + arg]};
        if (walk[0] <= 0 || find[0] <= 0)
            continue;
        printf("  %s: discovery %.2f / %.2f ms, find %.2f / %.2f ms, ratio %.2f / %.2f "
               "(target <= 1.5)\n",
               tree_names[tree], walk[0], walk[1], find[0], find[1], walk[0] / find[0],
               walk[1] / find[1]);
    }
    return 0;
}
