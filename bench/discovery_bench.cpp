// Package discovery over a generated tree of 10,000 entries, against
// `find shared -iname '*.bar'` over the same tree in the same run. Prints the ratio.
#include "shell/shell.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const int tree_entries = 10000;

// 10 folders of 10 subfolders each (one in ten named like a package), the rest files spread
// over them: three in ten are packages, in mixed letter cases, beside look-alikes.
int make_tree() {
    int entries = 0;
    std::vector<std::string> dirs;
    for (int i = 0; i < 10; i++) {
        std::string top = "shared/d" + std::to_string(i);
        dirs.push_back(top);
        for (int j = 0; j < 10; j++)
            dirs.push_back(top + "/s" + std::to_string(j) + (j == 3 ? ".bar" : ""));
    }
    for (const std::string& d : dirs) {
        fs::create_directories(d);
        entries++;
    }
    const char* names[] = {"app%d.bar", "note%d.txt", "APP%d.BAR", "pic%d.png", "x%d.bar.txt",
                           "y%d.xbar",  "z%dbar",     "lib%d.so",  "doc%d.Bar", "data%d.bin"};
    for (int n = 0; entries < tree_entries; n++, entries++) {
        char name[64];
        snprintf(name, sizeof name, names[n % 10], n);
        std::ofstream(dirs[n % dirs.size()] + "/" + name) << "x";
    }
    return entries;
}

void BM_walk_packages(benchmark::State& st) {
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

// Medians of several repetitions: a single mean swings with whatever else the machine does.
BENCHMARK(BM_walk_packages)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_find_iname)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();

// Keeps the median real time per iteration of each benchmark so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && r.iterations > 0)
                seconds[r.run_name.function_name] = r.real_accumulated_time / r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/vellant-discovery-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    fs::path old = fs::current_path();
    fs::current_path(tmpl);
    int entries = make_tree();
    printf("tree: %d entries below shared/\n", entries);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double walk = reporter.seconds["BM_walk_packages"];
    double find = reporter.seconds["BM_find_iname"];
    if (walk > 0 && find > 0)
        printf("discovery / find ratio: %.2f (target <= 1.5)\n", walk / find);
    fs::current_path(old);
    fs::remove_all(tmpl);
    return 0;
}
