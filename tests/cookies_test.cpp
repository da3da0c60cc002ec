// Session cookies: Tokenize on its own, and print_cookies on a real libcurl handle whose
// cookie engine is filled with Netscape cookie-file lines (no server involved).
#include "installer/installer.h"
#include "installer/libcurl.h"

#include <algorithm>
#include <cstdarg>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The cookie-list query, failing on demand. A real handle never makes it fail, and what
// libcurl does with a handle that is not one (null, freed) is not part of its contract, so it
// may differ from one machine or version to the next. The installer makes libcurl's calls
// through its table, where the test puts this in place of the query.
static CURLcode failing_query = CURLE_OK;
static CURLcode (*real_query)(CURL*, CURLINFO, ...) = nullptr;
static CURLcode query_failing_on_demand(CURL* curl, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* result = va_arg(args, void*); // every query takes one pointer
    va_end(args);
    if (info == CURLINFO_COOKIELIST && failing_query != CURLE_OK)
        return failing_query;
    return real_query(curl, info, result);
}

namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, Splits) {
    const struct {
        const char* name;
        std::string source;
        std::string delimiters;
        Tokens expected;
    } cases[] = {
        {"runs and edges of delimiters", "\t a  b\t", "\t ", {"a", "b"}},
        {"cookie line",
         "127.0.0.1\tFALSE\t/\tTRUE\t0\tdtmauth\tv1",
         "\t ",
         {"127.0.0.1", "FALSE", "/", "TRUE", "0", "dtmauth", "v1"}},
        {"empty source", "", "\t ", {}},
        {"only delimiters", " \t \t", "\t ", {}},
        {"no delimiter in the source", "abc", "\t ", {"abc"}},
        {"empty delimiter set", " a b ", "", {" a b "}},
        {"single characters", "a b", " ", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tokens tokens;
        Tokenize(c.source, tokens, c.delimiters);
        EXPECT_EQ(tokens, c.expected);
    }
}

TEST(Tokenize, AppendsToTheList) {
    Tokens tokens{"kept"};
    Tokenize("a b", tokens, " ");
    Tokenize("c", tokens, " ");
    EXPECT_EQ(tokens, (Tokens{"kept", "a", "b", "c"}));
}

// A transfer handle whose cookie engine holds the given Netscape lines.
class PrintCookies : public testing::Test {
  protected:
    void SetUp() override {
        cookie_values.clear();
        cookie.clear();
        gcookies.clear();
        curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
    }
    void TearDown() override { curl_easy_cleanup(curl); }

    void add(const std::string& line) {
        ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str()), CURLE_OK) << line;
    }
    // The handle's list as libcurl reports it, to compare against what print_cookies made.
    std::vector<std::string> listed() {
        struct curl_slist* list = nullptr;
        EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list), CURLE_OK);
        std::vector<std::string> lines;
        for (struct curl_slist* l = list; l; l = l->next)
            lines.push_back(l->data);
        curl_slist_free_all(list);
        return lines;
    }

    CURL* curl = nullptr;
};

TEST_F(PrintCookies, NoCookiesLeaveEverythingAsItWas) {
    cookie_values["dtmauth"] = "from-an-earlier-run";
    cookie = "earlier line";
    gcookies = {"earlier", "tokens"};
    print_cookies(curl);
    EXPECT_EQ(cookie_values,
              (std::map<std::string, std::string>{{"dtmauth", "from-an-earlier-run"}}));
    EXPECT_EQ(cookie, "earlier line");
    EXPECT_EQ(gcookies, (Tokens{"earlier", "tokens"}));
}

TEST_F(PrintCookies, CopiesNamesAndValues) {
    cookie_values["kept"] = "untouched";
    cookie_values["dtmauth"] = "stale";
    add("127.0.0.1\tFALSE\t/\tTRUE\t0\tdtmauth\tABCDEF0123");
    add("#HttpOnly_127.0.0.1\tFALSE\t/cgi-bin\tFALSE\t2147483647\tlang\ten");
    add("127.0.0.1\tFALSE\t/\tFALSE\t0\tspaced\tfirst second");
    print_cookies(curl);
    EXPECT_EQ(cookie_values, (std::map<std::string, std::string>{{"dtmauth", "ABCDEF0123"},
                                                                 {"kept", "untouched"},
                                                                 {"lang", "en"},
                                                                 {"spaced", "first second"}}));
    const std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 3u);
    // The scratch state holds the last line of the list and its tokens.
    EXPECT_EQ(cookie, lines.back());
    Tokens last;
    Tokenize(lines.back(), last, "\t");
    EXPECT_EQ(gcookies, last);
}

// Regression test: a dtmauth cookie that the file held for another host went to the device.
TEST_F(PrintCookies, OnlyTheServiceHostsCookiesAreTaken) {
    ASSERT_EQ(service_base.rfind("https://127.0.0.1:", 0), 0u) << service_base;
    const char* const others[] = {"other.example", "localhost", "#HttpOnly_evil.example",
                                  "127.0.0.10",    ".0.0.1",    "#HttpOnly_127.0.0.1.evil"};
    for (const char* domain : others)
        add(std::string(domain) + "\tFALSE\t/\tFALSE\t0\tdtmauth\tstolen-" + domain);
    print_cookies(curl);
    EXPECT_EQ(listed().size(), 6u);
    EXPECT_TRUE(cookie_values.empty());

    add("#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t0\tdtmauth\tdevice");
    print_cookies(curl);
    EXPECT_EQ(cookie_values, (std::map<std::string, std::string>{{"dtmauth", "device"}}));
}

TEST_F(PrintCookies, LastListedCookieOfANameWins) {
    add("127.0.0.1\tFALSE\t/\tTRUE\t0\tdtmauth\tfor-root");
    add("127.0.0.1\tFALSE\t/cgi-bin\tTRUE\t0\tdtmauth\tfor-cgi");
    print_cookies(curl);
    const std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 2u);
    const std::string expected = lines.back().substr(lines.back().rfind('\t') + 1);
    EXPECT_TRUE(expected == "for-root" || expected == "for-cgi") << lines.back();
    EXPECT_EQ(cookie_values["dtmauth"], expected);
}

// Regression test for a line without a value: six tokens, and token 6 must not be read.
TEST_F(PrintCookies, LineWithoutValueContributesNothing) {
    cookie_values["empty"] = "earlier";
    add("127.0.0.1\tFALSE\t/\tFALSE\t0\tempty\t");
    add("127.0.0.1\tFALSE\t/x\tFALSE\t0\tnovalue\t");
    print_cookies(curl);
    const std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(gcookies.size(), 6u);
    EXPECT_EQ(cookie_values, (std::map<std::string, std::string>{{"empty", "earlier"}}));
}

// Regression test: a stored value "ab cd" went out as "dtmauth=ab cd; dtmauth=ab"; the upload
// adds its own dtmauth only when the engine does not send one for the upload's path.
TEST_F(PrintCookies, EngineSendsCookieForPathsItCovers) {
    std::string why;
    ASSERT_TRUE(load_libcurl(&why)) << why;
    add("127.0.0.1\tFALSE\t/cgi-bin\tTRUE\t0\tdtmauth\tab cd");
    add("127.0.0.1\tFALSE\t/\tTRUE\t1\tgone\told");
    add("other.example\tFALSE\t/\tTRUE\t0\tforeign\tx");
    const struct {
        const char* name;
        const char* path;
        bool sent;
    } cases[] = {
        {"dtmauth", "/cgi-bin/appInstaller.cgi", true},
        {"dtmauth", "/cgi-bin", true},
        {"dtmauth", "/cgi-binary/x", false},
        {"dtmauth", "/", false},
        {"gone", "/cgi-bin/appInstaller.cgi", false},
        {"foreign", "/", false},
        {"missing", "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.path);
        EXPECT_EQ(engine_sends_cookie(curl, c.name, c.path), c.sent);
    }
    print_cookies(curl);
    EXPECT_EQ(cookie_values["dtmauth"], "ab cd");
}

// The stored login as the engine is given it: lines libcurl's reader would not take (over 4 KiB;
// one over 8 KiB had libcurl send a Cookie header it never finished), other hosts' lines,
// comments, commands and control characters are passed over; at most max_stored_cookies go in.
TEST_F(PrintCookies, StoredLoginLinesAreCheckedAndCounted) {
    std::string why;
    ASSERT_TRUE(load_libcurl(&why)) << why;
    const std::string head = "127.0.0.1\tFALSE\t/\tTRUE\t0\t";
    const std::string longest =
        head + "fits\t" + std::string(max_cookie_line - head.size() - 5, 'v');
    ASSERT_EQ(longest.size(), max_cookie_line);
    const std::string stored =
        "# Netscape HTTP Cookie File\n" + longest + "\r\n" + head + "over\t" +
        std::string(max_cookie_line, 'v') + "\n" + head + "huge\t" + std::string(9000, 'v') + "\n" +
        "other.example\tFALSE\t/\tTRUE\t0\tforeign\tx\n" + "ALL\n" + head + "ctl\ta\x01b\n" + head +
        std::string("nul\ta") + '\0' + "b\n#HttpOnly_" + head + "http\tonly";
    EXPECT_EQ(load_cookies(curl, stored), 2u);
    std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\tfits\t"), std::string::npos);
    EXPECT_NE(lines[1].find("\thttp\tonly"), std::string::npos);

    // Thirty thousand cookies of the host: the first thousand are taken, in the file's order.
    curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
    std::string many;
    for (int i = 0; i < 30000; ++i)
        many += head + "c" + std::to_string(i) + "\tv\n";
    EXPECT_EQ(load_cookies(curl, many), max_stored_cookies);
    lines = listed();
    EXPECT_EQ(lines.size(), max_stored_cookies);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("\tc999\t") != std::string::npos;
    }));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("\tc1000\t") != std::string::npos;
    }));
}

// The failure goes back to the run as its result, which ends it; the process goes on.
TEST(PrintCookiesFailure, FailingQueryGivesTheRunItsError) {
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string why;
    ASSERT_TRUE(load_libcurl(&why)) << why;
    real_query = libcurl.easy_getinfo;
    libcurl.easy_getinfo = query_failing_on_demand;
    failing_query = CURLE_OUT_OF_MEMORY;
    testing::internal::CaptureStderr();
    const std::optional<InstallResult> failed = print_cookies(curl);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Curl curl_easy_getinfo failed: Out of memory\n");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->outcome, InstallOutcome::cookie_list_failed);
    EXPECT_EQ(result_text(*failed), "ERROR: Curl curl_easy_getinfo failed: Out of memory");
    EXPECT_TRUE(is_failure(failed->outcome));
    failing_query = CURLE_OK;
    libcurl.easy_getinfo = real_query;
    curl_easy_cleanup(curl);
}

} // namespace
