// The confirmation of 100 packages of 50 MiB each: opened as the program opens it (each package
// named by its manifest) and drawn in one frame, against the floor of the same alert naming the
// same files without their manifests, opened and drawn alike. Beside it, the manifests alone:
// read_package_info of the 100 files against stat() of each, and open and close of each. The packages are written here, sparse: a deflated
// manifest, a stored 50 MiB entry whose data is a hole, and the central directory, so they take
// almost no disk. Prints min and median of interleaved repetitions and their ratios.
#include "shell/shell.h"

#include <benchmark/benchmark.h>

#include "display/display.h"
#include "platform/dialog.h"
#include "platform/host/device.h"
#include "shell/state.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "min_median.h"

namespace fs = std::filesystem;

namespace {

const int package_count = 100;
const uint32_t payload_size = 50u << 20;
const int kRepetitions = 15;

std::vector<std::string> packages;

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

struct Entry {
    std::string name;
    unsigned method; // 0 stored, 8 deflated
    uint32_t crc, stored_size, size, offset;
};

// A local header (signature 0x04034b50) or, with central true, a central directory header.
std::string header(const Entry& e, bool central) {
    std::string h;
    put32(h, central ? 0x02014b50 : 0x04034b50);
    if (central)
        put16(h, 20); // made by
    put16(h, 20);     // needed to extract
    put16(h, 0);      // flags
    put16(h, e.method);
    put16(h, 0);      // time
    put16(h, 0x5c21); // date: 2026-01-01
    put32(h, e.crc);
    put32(h, e.stored_size);
    put32(h, e.size);
    put16(h, static_cast<unsigned>(e.name.size()));
    put16(h, 0); // extra field
    if (central) {
        put16(h, 0); // comment
        put16(h, 0); // disk
        put16(h, 0); // internal attributes
        put32(h, 0100644u << 16);
        put32(h, e.offset);
    }
    return h + e.name;
}

std::string deflate_raw(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

// One package: the manifest first (as packaging tools put it), then the big entry, then the
// central directory at the end of the hole.
bool write_package(const std::string& path, int n, uint32_t payload_crc) {
    const std::string manifest = "Manifest-Version: 1.0\nPackage-Name: org.example.bench" +
                                 std::to_string(n) + "\nPackage-Version: 1.0.0." +
                                 std::to_string(n) +
                                 "\nPackage-Author: Example Studio\nApplication-Name: Bench " +
                                 std::to_string(n) + "\nEntry-Point: native/app\n";
    const std::string packed = deflate_raw(manifest);
    Entry m{"META-INF/MANIFEST.MF",
            8,
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(manifest.data()),
                                        static_cast<uInt>(manifest.size()))),
            static_cast<uint32_t>(packed.size()),
            static_cast<uint32_t>(manifest.size()),
            0};
    const std::string head = header(m, false) + packed;
    Entry p{"native/payload.bin", 0,
            payload_crc,          payload_size,
            payload_size,         static_cast<uint32_t>(head.size())};
    const std::string front = head + header(p, false);
    const uint32_t directory_at = static_cast<uint32_t>(front.size()) + payload_size;
    std::string directory = header(m, true) + header(p, true);
    const uint32_t directory_size = static_cast<uint32_t>(directory.size());
    put32(directory, 0x06054b50);
    put32(directory, 0); // disks
    put16(directory, 2);
    put16(directory, 2);
    put32(directory, directory_size);
    put32(directory, directory_at);
    put16(directory, 0); // comment

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, front.data(), front.size(), 0) == static_cast<ssize_t>(front.size()) &&
              pwrite(fd, directory.data(), directory.size(), directory_at) ==
                  static_cast<ssize_t>(directory.size());
    return close(fd) == 0 && ok && !packed.empty();
}

// CRC-32 of the payload's bytes, all zero, as the hole reads back.
uint32_t zeros_crc() {
    std::vector<Bytef> zeros(1 << 20, 0);
    uLong crc = crc32(0, nullptr, 0);
    for (uint32_t done = 0; done < payload_size; done += static_cast<uint32_t>(zeros.size()))
        crc = crc32(crc, zeros.data(), static_cast<uInt>(zeros.size()));
    return static_cast<uint32_t>(crc);
}

void BM_read_manifests(benchmark::State& st) {
    size_t named = 0;
    for (auto _ : st) {
        named = 0;
        for (const std::string& p : packages) {
            PackageInfo info = read_package_info(p);
            named += info.ok ? 1 : 0;
            benchmark::DoNotOptimize(info);
        }
    }
    if (named != packages.size())
        st.SkipWithError("a package was not read");
}

void BM_stat(benchmark::State& st) {
    for (auto _ : st) {
        for (const std::string& p : packages) {
            struct stat sb;
            benchmark::DoNotOptimize(stat(p.c_str(), &sb));
        }
    }
}

void BM_open_close(benchmark::State& st) {
    for (auto _ : st) {
        for (const std::string& p : packages) {
            int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat sb;
            benchmark::DoNotOptimize(fstat(fd, &sb));
            close(fd);
        }
    }
}

// The screen as it stood before the alert opened (not timed): the alert is new to the frame
// that draws it, as it is in the program, which reports it once.
void frame_before(benchmark::State& st) {
    st.PauseTiming();
    render();
    st.ResumeTiming();
}

// The alert as it stands on the screen: opened, then the frame that draws it.
void draw_and_close(dialog_instance_t* alert) {
    render();
    dialog_destroy(*alert);
    *alert = 0;
}

// With read_ahead true, as the program opens it: the manifests were read while the list stood
// open, and the frame the event loop draws once they are all read (not timed: the person was
// picking). Without, as when OK comes before that was done.
void BM_confirmation(benchmark::State& st) {
    const bool read_first = st.range(0) != 0;
    for (auto _ : st) {
        st.PauseTiming();
        read_ahead(read_first ? packages : std::vector<std::string>());
        while (read_ahead_step()) {
        }
        st.ResumeTiming();
        frame_before(st);
        pick_packages(packages);
        show_confirm();
        if (confirm_dialog == 0) {
            st.SkipWithError("no confirmation opened");
            break;
        }
        draw_and_close(&confirm_dialog);
    }
}

// The same alert with the same buttons, each package named by its file alone.
void BM_confirmation_without_manifests(benchmark::State& st) {
    const AlertButton buttons[] = {{"CANCEL", "Confirm Cancel"}, {"OK", "Confirm OK"}};
    for (auto _ : st) {
        frame_before(st);
        std::string text = "Install these " + std::to_string(packages.size()) + " packages?";
        for (const std::string& p : packages)
            text += "\n" + display_file(p);
        dialog_instance_t alert = 0;
        show_alert(&alert, text.c_str(), buttons, 2, false);
        draw_and_close(&alert);
    }
}

// The alert the confirmation opens, its text made beforehand: what drawing the manifests'
// longer lines costs, without reading anything.
void BM_confirmation_text_alone(benchmark::State& st) {
    pick_packages(packages);
    show_confirm();
    const std::vector<device::Dialog> open = device::open_dialogs();
    const std::string text = open.empty() ? std::string() : open.back().message;
    if (confirm_dialog == 0) {
        st.SkipWithError("no confirmation opened");
        return;
    }
    dialog_destroy(confirm_dialog);
    confirm_dialog = 0;
    const AlertButton buttons[] = {{"CANCEL", "Confirm Cancel"}, {"OK", "Confirm OK"}};
    for (auto _ : st) {
        frame_before(st);
        dialog_instance_t alert = 0;
        show_alert(&alert, text.c_str(), buttons, 2, false);
        draw_and_close(&alert);
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
    bench::with_min(b);
}
BENCHMARK(BM_confirmation)->Arg(1)->Arg(0)->Apply(configure);
BENCHMARK(BM_confirmation_without_manifests)->Apply(configure);
BENCHMARK(BM_confirmation_text_alone)->Apply(configure);
BENCHMARK(BM_read_manifests)->Apply(configure);
BENCHMARK(BM_stat)->Apply(configure);
BENCHMARK(BM_open_close)->Apply(configure);

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/vellant-package-info-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string base = tmpl;
    const uint32_t crc = zeros_crc();
    uintmax_t apparent = 0, on_disk = 0;
    for (int n = 0; n < package_count; n++) {
        packages.push_back(base + "/app" + std::to_string(n) + ".bar");
        struct stat sb;
        if (!write_package(packages.back(), n, crc) || stat(packages.back().c_str(), &sb) != 0) {
            fprintf(stderr, "cannot write %s\n", packages.back().c_str());
            fs::remove_all(base);
            return 1;
        }
        apparent += static_cast<uintmax_t>(sb.st_size);
        on_disk += static_cast<uintmax_t>(sb.st_blocks) * 512;
    }
    const PackageInfo first = read_package_info(packages.front());
    printf("%d packages of %.1f MiB each (%ju KiB on disk in all); the first reads as %s %s\n",
           package_count, static_cast<double>(apparent) / package_count / (1 << 20), on_disk / 1024,
           first.ok ? first.name.c_str() : "not a package", first.version.c_str());

    // The status screen in a pbuffer of the device's size, as dialog_bench draws it.
    if (chdir(VELLANT_SOURCE_DIR) != 0) // the background picture lives below the sources
        return 1;
    setenv("VELLANT_DEVICE_LOG", "/dev/null", 0); // the report of every frame is not the point
    screen_create_context(&screen_cxt, SCREEN_APPLICATION_CONTEXT);
    device::set_screen_size(1024, 600);
    if (bbutil_init_egl(screen_cxt) != 0 || init(screen_cxt) != 0) {
        fprintf(stderr, "package_info_bench: no pbuffer surface\n");
        fs::remove_all(base);
        return 1;
    }
    render(); // the first frame: the driver and the glyphs warm up

    bench::MinMedianReporter reporter(false);
    bench::run_interleaved(argc, argv, reporter);
    fs::remove_all(base);
    bbutil_destroy_font(font);
    font = nullptr;
    bbutil_terminate();
    screen_destroy_context(screen_cxt);

    const double confirm[] = {reporter.min["BM_confirmation/1"],
                              reporter.median["BM_confirmation/1"]};
    const double unread[] = {reporter.min["BM_confirmation/0"],
                             reporter.median["BM_confirmation/0"]};
    const double names[] = {reporter.min["BM_confirmation_without_manifests"],
                            reporter.median["BM_confirmation_without_manifests"]};
    const double text[] = {reporter.min["BM_confirmation_text_alone"],
                           reporter.median["BM_confirmation_text_alone"]};
    const double read[] = {reporter.min["BM_read_manifests"], reporter.median["BM_read_manifests"]};
    const double floor[] = {reporter.min["BM_stat"], reporter.median["BM_stat"]};
    const double opened[] = {reporter.min["BM_open_close"], reporter.median["BM_open_close"]};
    if (confirm[0] <= 0 || unread[0] <= 0 || text[0] <= 0 || names[0] <= 0 || read[0] <= 0 || floor[0] <= 0 || opened[0] <= 0)
        return 1;
    printf("real time for %d packages, min / median of %d repetitions (warm page cache):\n",
           package_count, kRepetitions);
    printf("  the confirmation opened and drawn, manifests read ahead while the list was open: "
           "%.1f / %.1f us\n",
           confirm[0], confirm[1]);
    printf("  the floor, the same alert naming the files alone: %.1f / %.1f us\n", names[0],
           names[1]);
    printf("  confirmation against the floor: %.2f / %.2f (target <= 1.2)\n", confirm[0] / names[0],
           confirm[1] / names[1]);
    printf("  the same alert, its text (the manifests' lines) made beforehand: %.1f / %.1f us;\n"
           "    the confirmation against it (what finding the manifests costs): %.2f / %.2f\n",
           text[0], text[1], confirm[0] / text[0], confirm[1] / text[1]);
    printf("  the confirmation with no manifest read ahead: %.1f / %.1f us, %.2f / %.2f the floor\n",
           unread[0], unread[1], unread[0] / names[0], unread[1] / names[1]);
    printf("  reading the manifests alone: %.1f / %.1f us\n", read[0], read[1]);
    printf("  stat() of each file: %.1f / %.1f us\n",
           floor[0], floor[1]);
    printf("  open, fstat and close of each file, for context: %.1f / %.1f us\n", opened[0],
           opened[1]);
    printf("  manifests against stat(): %.2f / %.2f\n", read[0] / floor[0], read[1] / floor[1]);
    printf("  manifests against open and close: %.2f / %.2f\n", read[0] / opened[0],
           read[1] / opened[1]);
    return 0;
}
