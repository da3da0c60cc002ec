// The history in data/: entries read back as written across restarts, the last 500 kept, and
// the file never left half-written by a kill, nor spoilt by what a kill or a damaged disk left.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.h"

namespace {

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.enter("vellant-history")); }
    support::TempDir dir_;
};

HistoryEntry entry(int n, const std::string& text = "Installed") {
    HistoryEntry e;
    e.time = 1700000000 + n;
    e.file = "shared/p" + std::to_string(n) + ".bar";
    e.name = "org.example.p";
    e.version = "1.0";
    e.size = static_cast<uint64_t>(n);
    e.outcome = "installed";
    e.text = text;
    return e;
}

TEST_F(HistoryTest, ReadsBackWhatWasWrittenWhateverItHolds) {
    HistoryEntry odd = entry(1, "two\tfields\nand a line\\n, \xE2\x80\xAE ok");
    odd.name = "tab\there";
    odd.version = "1.0\t";
    ASSERT_TRUE(record_history(odd));
    ASSERT_TRUE(record_history(entry(2, std::string(500, 'x'))));
    struct stat st;
    ASSERT_EQ(stat("data", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another start of the program reads the file afresh.
    std::vector<HistoryEntry> read = read_history();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].text, odd.text);
    EXPECT_EQ(read[0].name, odd.name);
    EXPECT_EQ(read[0].time, odd.time);
    EXPECT_EQ(read[1].file, "shared/p2.bar");
    EXPECT_EQ(read[1].size, 2u);
    // The service's words shortened, as the alerts shorten them.
    EXPECT_EQ(read[1].text, std::string(200, 'x') + "\u2026");
    EXPECT_EQ(support::read_file("data/history").find('\r'), std::string::npos);
    // The list shows each entry on one line, its control and direction characters made visible.
    odd.file = "shared/a\nb\xE2\x80\xAE.bar";
    const std::string line = history_line(odd);
    EXPECT_EQ(line.find_first_of("\t\n"), std::string::npos) << line;
    EXPECT_NE(line.find("a\\nb\\u202E.bar 1.0\\t  installed"), std::string::npos) << line;
}

TEST_F(HistoryTest, PassesOverWhatACutOrDamageLeft) {
    ASSERT_TRUE(record_history(entry(1)));
    const std::string good = support::read_file("data/history");
    // Bad lines of every kind, a line cut off without its end, and a leftover new file.
    support::write_file("data/history", "garbage\n" + good + "1\t2\t3\n" +
                                            "x\tf\tn\tv\t1\tinstalled\tt\n" +
                                            "1700000009\tf\tn\tv\t1\tinstalled\tbad \\q\n" + good +
                                            "1700000005\tshared/cut.bar\tn\tv\t1\tinst");
    support::write_file("data/history.new", "half");
    EXPECT_EQ(read_history().size(), 2u);
    ASSERT_TRUE(record_history(entry(3)));
    std::vector<HistoryEntry> read = read_history();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].file, "shared/p3.bar");
    // The rewrite keeps only whole lines.
    EXPECT_EQ(support::read_file("data/history").find("garbage"), std::string::npos);
    EXPECT_NE(access("data/history.new", F_OK), 0);
}

TEST_F(HistoryTest, KeepsTheLast500) {
    // 502 entries written as the format says, then one more by the program.
    ASSERT_EQ(mkdir("data", 0700), 0);
    std::string text;
    for (int n = 1; n <= 502; ++n)
        text += std::to_string(1700000000 + n) + "\tshared/p" + std::to_string(n) +
                ".bar\tname\t1.0\t" + std::to_string(n) + "\tinstalled\tInstalled\n";
    support::write_file("data/history", text);
    ASSERT_EQ(read_history().size(), 500u);
    ASSERT_TRUE(record_history(entry(503)));
    std::vector<HistoryEntry> read = read_history();
    ASSERT_EQ(read.size(), 500u);
    EXPECT_EQ(read.front().file, "shared/p4.bar");
    EXPECT_EQ(read.back().file, "shared/p503.bar");
}

TEST_F(HistoryTest, RefusesADataFolderThatIsALinkOrAFile) {
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    ASSERT_EQ(symlink("elsewhere", "data"), 0);
    EXPECT_FALSE(record_history(entry(1)));
    EXPECT_NE(access("elsewhere/history", F_OK), 0);
    ASSERT_EQ(unlink("data"), 0);
    support::write_file("data", "a file");
    EXPECT_FALSE(record_history(entry(1)));
}

// A process killed while it writes leaves a history whose every line reads, holding the
// entries of the writes that ended.
TEST_F(HistoryTest, AKillDuringAWriteLosesNoWholeEntry) {
    for (int round = 0; round < 3; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int n = 1;; ++n)
                record_history(entry(n, std::string(150, 'w')));
        }
        // Killed some time after its first write ended, somewhere in a later one.
        while (access("data/history", F_OK) != 0)
            usleep(1000);
        usleep(static_cast<useconds_t>(10000 + 20000 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string text = support::read_file("data/history");
        std::vector<HistoryEntry> read = read_history();
        size_t lines = 0;
        for (char c : text)
            lines += c == '\n';
        EXPECT_EQ(read.size(), lines) << "a line of the history does not read";
        EXPECT_FALSE(text.empty() || text.back() != '\n') << "the history ends mid-line";
        for (size_t i = 1; i < read.size(); ++i)
            EXPECT_EQ(read[i].time, read[i - 1].time + 1) << "an entry went missing";
        ASSERT_EQ(unlink("data/history"), 0);
    }
}

} // namespace
