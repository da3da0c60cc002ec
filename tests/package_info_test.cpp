// What read_package_info makes of archives built by Python's zipfile (an independent writer),
// of damaged ones, and of files that are no archive at all.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

namespace {

// Writes OUT as a zip holding a small script and, unless --no-manifest, MANIFEST's bytes
// under --name. --understate N writes N as the manifest's size in the central directory;
// --cut-directory cuts the file in the middle of its central directory.
const char* const make_archive_py = R"(
import argparse, struct, zipfile
p = argparse.ArgumentParser()
p.add_argument('out'); p.add_argument('manifest')
p.add_argument('--name', default='META-INF/MANIFEST.MF')
p.add_argument('--stored', action='store_true')
p.add_argument('--no-manifest', action='store_true')
p.add_argument('--understate', type=int)
p.add_argument('--cut-directory', action='store_true')
a = p.parse_args()
with zipfile.ZipFile(a.out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('native/app.sh', '#!/bin/sh\necho hello\n')
    if not a.no_manifest:
        method = zipfile.ZIP_STORED if a.stored else zipfile.ZIP_DEFLATED
        z.writestr(a.name, open(a.manifest, 'rb').read(), compress_type=method)
b = bytearray(open(a.out, 'rb').read())
eocd = b.rfind(b'PK\x05\x06')
directory = struct.unpack_from('<I', b, eocd + 16)[0]
if a.understate is not None:
    at = directory
    while b[at:at + 4] == b'PK\x01\x02':
        n, e, c = struct.unpack_from('<HHH', b, at + 28)
        if b[at + 46:at + 46 + n] == a.name.encode():
            struct.pack_into('<I', b, at + 24, a.understate)
        at += 46 + n + e + c
if a.cut_directory:
    b = b[:directory + 30]
open(a.out, 'wb').write(b)
)";

size_t open_descriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

class PackageInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.create("vellant-package-info"));
        support::write_file(path("make_archive.py"), make_archive_py);
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    // A package at NAME whose manifest holds TEXT, made with the script's OPTIONS.
    std::string archive(const std::string& name, const std::string& text,
                        const std::string& options = "") {
        const std::string out = path(name), manifest = path(name + ".manifest");
        support::write_file(manifest, text);
        const std::string command =
            "python3 '" + path("make_archive.py") + "' '" + out + "' '" + manifest + "' " + options;
        EXPECT_EQ(system(command.c_str()), 0) << command;
        return out;
    }

    support::TempDir dir_;
};

const std::string good = "Manifest-Version: 1.0\n"
                         "Package-Name: org.example.paint\n"
                         "Package-Version: 2.1.0.7\n"
                         "Package-Author: Example Studio\n"
                         "Application-Name: Paint\n"
                         "Entry-Point: native/app.sh\n";

// A manifest of exactly `size` bytes that names a package.
std::string manifest_of_size(size_t size) {
    std::string text = "Package-Name: big\n";
    while (text.size() + 80 <= size)
        text += "X-Filler: " + std::string(69, 'f') + "\n";
    text += "X-Last: " + std::string(size - text.size() - 9, 'f') + "\n";
    return text;
}

TEST_F(PackageInfoTest, ReadsTheManifestOrSaysNotAPackage) {
    struct Case {
        const char* what;
        std::string manifest;
        std::string options;
        PackageInfo want; // all empty and not ok: not a package
    };
    const std::string long_name =
        "org.example.a.package.name.long.enough.to.be.continued." + std::string(40, 'n');
    const Case cases[] = {
        {"all four fields",
         good,
         "",
         {true, "org.example.paint", "2.1.0.7", "Example Studio", "Paint"}},
        {"stored, not deflated",
         good,
         "--stored",
         {true, "org.example.paint", "2.1.0.7", "Example Studio", "Paint"}},
        {"continued lines",
         "Package-Name: " + long_name.substr(0, 56) + "\n " + long_name.substr(56, 20) + "\n " +
             long_name.substr(76) + "\nPackage-Author: Example\n  Studio\nApplication-Name: P\n",
         "",
         {true, long_name, "", "Example Studio", "P"}},
        {"CRLF line ends",
         "Package-Name: org.example.paint\r\nPackage-Version: 2.1\r\n .0\r\n"
         "Application-Name: Paint\r\n",
         "",
         {true, "org.example.paint", "2.1.0", "", "Paint"}},
        {"no line end after the last value",
         "Package-Version: 3\nPackage-Name: last",
         "",
         {true, "last", "3", "", ""}},
        {"header names in any letter case, the first of a name wins",
         "package-name: first\nPACKAGE-NAME: second\npackage-version:1\n",
         "",
         {true, "first", "1", "", ""}},
        {"without Package-Name", "Manifest-Version: 1.0\nPackage-Version: 1.0\n", "", {}},
        {"an empty Package-Name", "Package-Name:   \nPackage-Version: 1.0\n", "", {}},
        {"Package-Name only in an entry's section",
         "Manifest-Version: 1.0\n\nName: native/app.sh\nPackage-Name: x\n",
         "",
         {}},
        {"a manifest of exactly 64 KiB", manifest_of_size(65536), "", {true, "big", "", "", ""}},
        {"a manifest over 64 KiB", manifest_of_size(65537), "", {}},
        {"a manifest over 64 KiB that the directory says is small",
         manifest_of_size(200000),
         "--understate 100",
         {}},
        {"manifest outside META-INF", good, "--name MANIFEST.MF", {}},
        {"manifest name in another letter case", good, "--name meta-inf/manifest.mf", {}},
        {"no manifest", good, "--no-manifest", {}},
        {"cut in its central directory", good, "--cut-directory", {}},
    };
    const size_t descriptors = open_descriptors();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageInfo got = read_package_info(
            archive("case" + std::to_string(n++) + ".bar", c.manifest, c.options));
        EXPECT_EQ(got.ok, c.want.ok);
        EXPECT_EQ(got.name, c.want.name);
        EXPECT_EQ(got.version, c.want.version);
        EXPECT_EQ(got.author, c.want.author);
        EXPECT_EQ(got.application, c.want.application);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// Files that are no archive, or no file: nothing is read, nothing is left open.
TEST_F(PackageInfoTest, NotAnArchive) {
    support::write_file(path("text.bar"), good);
    support::write_file(path("empty.bar"), "");
    ASSERT_EQ(mkdir(path("folder.bar").c_str(), 0700), 0);
    // The end of an archive's directory with nothing before it.
    support::write_file(path("end-only.bar"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    const std::string cut = archive("cut.bar", good);
    ASSERT_EQ(truncate(cut.c_str(), 100), 0);
    const std::string paths[] = {
        path("text.bar"),    path("empty.bar"), path("folder.bar"), path("end-only.bar"), cut,
        path("missing.bar"), "/dev/null"};
    const size_t descriptors = open_descriptors();
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(read_package_info(p).ok);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// What was read ahead answers only for the file as it was read: a file renamed over the path,
// or rewritten in place to the same size with its modification time set back, is read anew.
TEST_F(PackageInfoTest, ReadAheadAnswersOnlyForTheSameFile) {
    std::string other = good;
    other.replace(other.find("2.1.0.7"), 7, "2.1.0.8");
    const std::string a = archive("a.bar", good, "--stored"), b = archive("b.bar", other),
                      c = path("c.bar"), twin = archive("twin.bar", other, "--stored");
    support::write_file(c, good); // not an archive, yet
    read_ahead({a, b, c, path("missing.bar")});
    int steps = 0;
    while (read_ahead_step())
        ++steps;
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(package_info(a).version, "2.1.0.7");
    EXPECT_FALSE(package_info(c).ok);

    struct stat before;
    ASSERT_EQ(stat(a.c_str(), &before), 0);
    const std::string same_size = support::read_file(twin);
    ASSERT_EQ(same_size.size(), static_cast<size_t>(before.st_size));
    support::write_file(a, same_size);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    EXPECT_EQ(package_info(a).version, "2.1.0.8");

    ASSERT_EQ(rename(b.c_str(), c.c_str()), 0);
    EXPECT_TRUE(package_info(c).ok);
    EXPECT_EQ(package_info(c).version, "2.1.0.8");

    // A new list forgets what the last one read.
    read_ahead({});
    EXPECT_FALSE(read_ahead_step());
}

// The app's own package as scripts/layout-device-package.py lays it out from a build (here a
// stand-in program file): the manifest reader finds what bar-descriptor.xml says, and the
// assets sit under native/ where the program and the device look for them.
TEST_F(PackageInfoTest, DevicePackageLayoutIsRead) {
    const std::string build = path("build"), out = path("vellant.bar");
    ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
    support::write_file(build + "/vellant", "\x7f"
                                            "ELF stand-in");
    const std::string script = "python3 '" VELLANT_SOURCE_DIR
                               "/scripts/layout-device-package.py' --build '" +
                               build + "' ";
    // The build bundles no device libraries: lib/ may be missing only when that is said.
    EXPECT_NE(system((script + "'" + out + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(system((script + "--without lib '" + out + "' 2>/dev/null").c_str()), 0);

    PackageInfo info = read_package_info(out);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.name, "org.vellant.installer");
    EXPECT_EQ(info.version, "1.0.0.1");
    EXPECT_EQ(info.author, "The Vellant developers");
    EXPECT_EQ(info.application, "Vellant");
    EXPECT_EQ(
        support::command_output("python3 -m zipfile -l '" + out + "' | awk 'NR > 1 {print $1}'"),
        "META-INF/MANIFEST.MF\nnative/bar-descriptor.xml\nnative/vellant\n"
        "native/HelloWorld_smaller_bubble.png\n");
}

// Opening a FIFO for reading waits for a writer unless it is opened without blocking.
TEST_F(PackageInfoTest, FifoDoesNotBlock) {
    const std::string fifo = path("pipe.bar");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return read_package_info(fifo); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO blocked";
        // A writer releases the blocked open, so that the test can end.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_FALSE(read.get().ok);
}

} // namespace
