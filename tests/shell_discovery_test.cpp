// Package discovery over real folder trees made in a temporary working directory.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "installer/installer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(work_.enter("vellant-discovery"));
        std::vector<std::string>().swap(files);
    }
    void TearDown() override {
        work_.remove();
        std::vector<std::string>().swap(files);
    }
    static void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
    }
    // The walk's result and what it wrote to standard error.
    std::string walk() {
        testing::internal::CaptureStderr();
        walk_packages();
        return testing::internal::GetCapturedStderr();
    }
    // find(1) walks in the same directory order, so its output is an independent oracle.
    static std::vector<std::string> find_packages() {
        std::vector<std::string> out;
        std::istringstream lines(support::command_output("find shared/ -iname '*.bar'"));
        for (std::string line; std::getline(lines, line);)
            out.push_back(line);
        return out;
    }
    support::TempDir work_;
};

size_t position(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST_F(DiscoveryTest, ListsPackagesInAnyCaseAndSkipsLookalikes) {
    for (const char* p : {"shared/APP.BAR", "shared/a/b/x.Bar", "shared/.bar", "shared/app.bar.txt",
                          "shared/appbar", "shared/app.xbar", "shared/a/bar", "shared/a/b/.BaR",
                          "shared/tools.bar/inner.bar", "shared/a/notes.txt"})
        touch(p);
    std::string err = walk();

    std::vector<std::string> expected = {"shared/APP.BAR",   "shared/a/b/x.Bar",
                                         "shared/.bar",      "shared/a/b/.BaR",
                                         "shared/tools.bar", "shared/tools.bar/inner.bar"};
    std::vector<std::string> got = files;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);

    // Walk order, exactly as find reports the same tree; a folder before what it holds.
    EXPECT_EQ(files, find_packages());
    EXPECT_LT(position(files, "shared/tools.bar"), position(files, "shared/tools.bar/inner.bar"));

    std::string lines;
    for (const std::string& f : files)
        lines += "fname: " + f + "\n";
    EXPECT_EQ(err, lines);
}

TEST_F(DiscoveryTest, NameTestOnTheWholePath) {
    struct Case {
        const char* path;
        bool listed;
    } cases[] = {
        {"shared", false},      {"shared/", false},    {".bar", false},   {"x.bar", true},
        {"a.BAR", true},        {"a.bAr", true},       {"a.bar ", false}, {"a,bar", false},
        {"a.baR.txt", false},   {"a/bar", false},      {"a/.bar", true},  {"a.ba", false},
        {"abcd\xc2.bar", true}, {"abc.b\xc1r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string>().swap(files);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ftwf(c.path, nullptr, 0), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(files.size(), c.listed ? 1u : 0u);
        EXPECT_EQ(err, c.listed ? "fname: " + std::string(c.path) + "\n" : "");
    }
}

TEST_F(DiscoveryTest, MissingOrEmptySharedListsNothing) {
    EXPECT_EQ(walk(), "");
    EXPECT_TRUE(files.empty());
    fs::create_directory("shared");
    EXPECT_EQ(walk(), "");
    EXPECT_TRUE(files.empty());
}

TEST_F(DiscoveryTest, DeepTreeBeyondTheOpenDirectoryLimit) {
    // Deeper than the 5 directories the walk may hold open at once.
    std::string deep = "shared/1/2/3/4/5/6/7/8/deep.bar";
    touch(deep);
    touch("shared/1/top.bar");
    walk();
    EXPECT_EQ(files, find_packages());
    EXPECT_NE(position(files, deep), files.size());
}

// Regression test: one link loop ended the whole walk, and with it the list, early.
TEST_F(DiscoveryTest, EntriesThatCannotBeExaminedAreSkipped) {
    for (int i = 0; i < 10; i++)
        touch("shared/app" + std::to_string(i) + "/p" + std::to_string(i) + ".bar");
    fs::create_symlink("self.bar", "shared/self.bar");        // a loop
    fs::create_symlink("nowhere.bar", "shared/dangling.bar"); // names nothing
    fs::create_symlink(".", "shared/app3/again");             // a folder walked already
    fs::create_symlink("../app5", "shared/app4/five");        // the same folder twice
    walk();

    // find does not follow links, so it lists the two broken ones by name: everything else
    // it lists is here, in its order.
    std::vector<std::string> expected;
    for (const std::string& f : find_packages())
        if (f != "shared/self.bar" && f != "shared/dangling.bar")
            expected.push_back(f);
    EXPECT_EQ(expected.size(), 10u);
    EXPECT_EQ(files, expected);
}

// Regression test: on a 32-bit machine without large-file support a package of 2 GiB or more
// could neither be examined by the walk (a link to it is) nor opened by the package check, and
// a libzip built without it (Debian's armhf one) took it for no archive at all. The archive's
// entries sit after a 5 GiB hole, so the file costs no disk and every offset in its directory
// is past 4 GiB (zip64); Python's zipfile, which writes it, is an independent writer.
TEST_F(DiscoveryTest, PackageOfFiveGibibytesIsListedAndPassesTheCheck) {
    fs::create_directory("shared");
    const off_t five_gib = off_t{5} << 30;
    const std::string make = "python3 -c \"import zipfile\n"
                             "f = open('shared/big.bar', 'wb'); f.seek(5 << 30)\n"
                             "with zipfile.ZipFile(f, 'w') as z:\n"
                             "    z.writestr('native/app', 'x' * 1000)\n"
                             "    z.writestr('META-INF/MANIFEST.MF', 'Package-Name: big\\n')\n"
                             "f.close()\"";
    ASSERT_EQ(system(make.c_str()), 0) << make;
    fs::create_symlink("big.bar", "shared/link.bar");
    walk();
    std::vector<std::string> got = files;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"shared/big.bar", "shared/link.bar"}));
    for (const char* path : {"shared/big.bar", "shared/link.bar"}) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0) << strerror(errno);
        EXPECT_GT(st.st_size, five_gib);
        EXPECT_LT(st.st_size, five_gib + 4096);
        EXPECT_EQ(check_package(path), "");
        PackageInfo info = read_package_info(path);
        EXPECT_TRUE(info.ok);
        EXPECT_EQ(info.name, "big");
    }
}

} // namespace
