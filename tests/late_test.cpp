// Opening a library late (late/late.h) with real libraries built for the test: every call found
// or none, an error that names what is missing, the outcome kept, one opening for many threads.
#include "late/late.h"

#include <atomic>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// The probe library's calls (support/late_probe.c), declared as its header would.
extern "C" int probe_twice(int n);
extern "C" const char* probe_name(void);

namespace {

struct Probe {
    int (*twice)(int) = nullptr;
    const char* (*name)(void) = nullptr;
    void (*missing)(void) = nullptr; // in no library
};

// Not loaded by any other test: whether it is still open after a failure can be asked.
bool loaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST(LateLibrary, OpensTheFirstFileFoundWithEveryCall) {
    static Probe probe;
    static const late::Call calls[] = {
        VELLANT_LATE_ENTRY(probe, probe_, int, twice, (int n))
            VELLANT_LATE_ENTRY(probe, probe_, const char*, name, (void))};
    late::Library library({"libvellant-nowhere.so.1", VELLANT_PROBE}, calls);
    ASSERT_TRUE(library.open()) << library.error();
    EXPECT_EQ(library.error(), "");
    EXPECT_EQ(probe.twice(21), 42);
    EXPECT_STREQ(probe.name(), "probe");
    EXPECT_TRUE(library.open());
}

TEST(LateLibrary, FailsWholeWithTheMissingFileOrCallNamed) {
    const std::string probe_path = VELLANT_UNOPENED_PROBE;
    const std::string refused = "found 0.1; 1.0 or newer is needed";
    const struct {
        const char* name;
        std::vector<const char*> files;
        bool with_missing_call;
        bool ready;
        std::vector<std::string> said; // each in the error
        std::string error;             // the whole error, when known exactly
        size_t ready_uses;             // the calls `ready` asks, found first; 0: every one
    } cases[] = {
        {"no such file",
         {"libvellant-nowhere.so.1"},
         false,
         true,
         {"libvellant-nowhere.so.1"},
         "",
         0},
        {"none of two files",
         {"libvellant-nowhere.so.1", "libvellant-nowhere.so.2"},
         false,
         true,
         {"libvellant-nowhere.so.1", "; ", "libvellant-nowhere.so.2"},
         "",
         0},
        {"a call missing",
         {VELLANT_UNOPENED_PROBE},
         true,
         true,
         {},
         probe_path + " has no probe_missing",
         0},
        {"refused when found", {VELLANT_UNOPENED_PROBE}, false, false, {}, refused, 0},
        // A library too old for the list is named by what `ready` says, not by a call it lacks.
        {"refused before a call missing", {VELLANT_UNOPENED_PROBE}, true, false, {}, refused, 2},
        {"agreed, then a call missing",
         {VELLANT_UNOPENED_PROBE},
         true,
         true,
         {},
         probe_path + " has no probe_missing",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        static Probe probe;
        probe = Probe{};
        std::vector<late::Call> calls = {
            VELLANT_LATE_ENTRY(probe, probe_, int, twice, (int n))
                VELLANT_LATE_ENTRY(probe, probe_, const char*, name, (void))};
        if (c.with_missing_call)
            calls.push_back({"probe_missing", reinterpret_cast<void**>(&probe.missing)});
        static bool (*const agree)(std::string*) = [](std::string*) { return true; };
        static bool (*const refuse)(std::string*) = [](std::string* why) {
            *why = "found 0.1; 1.0 or newer is needed";
            return false;
        };
        late::Library library(c.files, calls.data(), calls.size(), c.ready ? agree : refuse,
                              c.ready_uses);
        EXPECT_FALSE(library.open());
        for (const std::string& part : c.said)
            EXPECT_NE(library.error().find(part), std::string::npos) << library.error();
        if (!c.error.empty()) {
            EXPECT_EQ(library.error(), c.error);
        }
        // Nothing half-opened: no call in the table, the library closed again.
        EXPECT_EQ(probe.twice, nullptr);
        EXPECT_EQ(probe.name, nullptr);
        EXPECT_FALSE(loaded(VELLANT_UNOPENED_PROBE));
        // The outcome is kept: no second try, the same reason.
        const std::string first = library.error();
        EXPECT_FALSE(library.open());
        EXPECT_EQ(library.error(), first);
    }
}

TEST(LateLibrary, ManyThreadsOpenItOnce) {
    static Probe probe;
    static const late::Call calls[] = {VELLANT_LATE_ENTRY(probe, probe_, int, twice, (int n))};
    static std::atomic<int> checks{0};
    late::Library library({VELLANT_PROBE}, calls, [](std::string*) {
        ++checks;
        return true;
    });
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (library.open() && probe.twice(2) == 4)
                ++opened;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(opened, 8);
    EXPECT_EQ(checks, 1);
}

} // namespace
