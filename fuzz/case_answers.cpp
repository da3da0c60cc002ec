// Shows installer cases as the service peer reads them, for fuzz/conversation_seeds.py and for
// a look at what a case sends:
//   case_answers FILE...
// For each case a line "case NAME RUN STORED_LOGIN" (probe or full; yes or no), then one line
// per answer "answer N GIVEN KEEP_OPEN REFUSE_REUSE CLOSE_NOTIFY DELAY_MS HEX" (flags 0 or 1;
// HEX the bytes sent, "-" for none). A case that cannot be read: "error TEXT", and exit 1.
#include "case_file.h"

#include <cstdio>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const InstallerCase c = read_case(argv[i]);
        if (!c.error.empty()) {
            printf("error %s\n", c.error.c_str());
            status = 1;
            continue;
        }
        auto run = c.run.find("run");
        auto stored = c.run.find("stored login");
        printf("case %s %s %s\n", c.name.c_str(), run == c.run.end() ? "-" : run->second.c_str(),
               stored != c.run.end() && stored->second == "yes" ? "yes" : "no");
        for (size_t n = 0; n < c.answers.size(); ++n) {
            const PeerAnswer& a = c.answers[n];
            printf("answer %zu %d %d %d %d %d ", n + 1, a.given, a.keep_open, a.refuse_reuse,
                   a.close_notify, a.delay_ms);
            for (unsigned char ch : a.bytes)
                printf("%02x", ch);
            printf("%s\n", a.bytes.empty() ? "-" : "");
        }
    }
    return status;
}
