// One full run of install_bar (login, challenge answer, upload) with the status screen really
// drawn on a 1024 x 600 surface, timed, with the process's peak resident memory. Driven by
// bench/upload.sh, which runs the curl command's own upload against the same service as the
// peer and prints the ratios.
//
//   upload_bench BASE CA_FILE PASSWORD PACKAGE REDRAW_MS [PACKAGE...]
//
// With more than one package the full run is a batch of them (install_batch).
// Run from a working directory that holds app/native/ (the background picture) and tmp/.
// Prints one line to standard error:
//   "seconds S cpu C setup_cpu U bytes B redraw_ms R frames F peak_rss_kib K probe P T
//    result TEXT"
// B is the bytes of all the packages. S and C are the wall and CPU seconds (user and system, every
// thread of the process, the renderer's included) of the full run, from the call of install_bar to
// its return; U is the CPU time spent before it: start-up, the screen's set-up and its first frame,
// the probe run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "display/display.h"
#include "installer/installer.h"
#include "platform/host/device.h"
#include "shell/shell.h"

namespace {

double cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s BASE CA_FILE PASSWORD PACKAGE REDRAW_MS [PACKAGE...]\n",
                argv[0]);
        return 2;
    }
    service_base = argv[1];
    service_ca_file = argv[2];
    const std::string password = argv[3];
    const std::string package = argv[4];
    std::vector<std::string> packages = {package};
    for (int i = 6; i < argc; ++i)
        packages.push_back(argv[i]);
    installer_limits.redraw_interval_ms = atol(argv[5]);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    device::reset();
    device::set_screen_size(device::DEFAULT_WIDTH, device::DEFAULT_HEIGHT);
    screen_create_context(&screen_cxt, SCREEN_APPLICATION_CONTEXT);
    if (bbutil_init_egl(screen_cxt) != 0 || init(screen_cxt) != 0) {
        fprintf(stderr, "upload_bench: the status screen could not be set up\n");
        return 1;
    }
    render();
    const int frames_before = device::frames_presented();

    long long bytes = 0;
    for (const std::string& p : packages) {
        struct stat st;
        bytes += stat(p.c_str(), &st) == 0 ? st.st_size : 0;
    }

    // The login request alone, for the share of a full run that is not the upload.
    auto probe_start = std::chrono::steady_clock::now();
    std::string probe = result_text(install_bar(package, true, password, screen_observer()));
    double probe_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - probe_start).count();

    // The program's own observer draws the frames; with no Cancel shown, nothing stops the run.
    // The run's own trace lines go to standard output; the figures go to standard error.
    const double setup_cpu = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    InstallResult outcome;
    if (packages.size() == 1) {
        outcome = install_bar(package, false, password, screen_observer());
    } else {
        BatchResult batch = install_batch(packages, password, screen_observer());
        // The batch's result: the first that is not an installation, else the last.
        outcome = batch.stopped ? *batch.stopped : batch.results.back();
        for (const InstallResult& one : batch.results)
            if (one.outcome != InstallOutcome::installed) {
                outcome = one;
                break;
            }
    }
    std::string result = result_text(outcome);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - setup_cpu;
    const int frames = device::frames_presented() - frames_before;

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    fprintf(stderr,
            "seconds %.3f cpu %.3f setup_cpu %.3f bytes %lld redraw_ms %ld frames %d "
            "peak_rss_kib %ld probe %s %.3f result %s\n",
            seconds, cpu, setup_cpu, bytes, installer_limits.redraw_interval_ms, frames,
            usage.ru_maxrss, probe.c_str(), probe_seconds, result.c_str());

    bbutil_terminate();
    screen_destroy_context(screen_cxt);
    close_service_connections();
    curl_global_cleanup();
    return outcome.outcome == InstallOutcome::installed ? 0 : 1;
}
