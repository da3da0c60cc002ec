// Reads an installer case (tests/cases/NAME, format in docs/tests.md): the answers the service
// peer gives in turn, the run, the requests it must see and the verdict. The one reader of the
// format: the peer serves its answers, the table test checks its verdicts.
#pragma once

#include "service_peer.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

struct InstallerCase {
    std::string name;
    std::map<std::string, std::string> run; // `key: value` lines of the run section
    std::vector<PeerAnswer> answers;        // answer 1 first
    // Request line patterns, each with its Cookie pattern ("(any)" when none is given).
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<std::pair<std::string, std::string>> verify; // in the file's order
    std::string error; // what is wrong with the file; empty when it was read whole
};

// Reads the case at path; shared answers come from the folder answers/ beside it.
InstallerCase read_case(const std::string& path);
// The same from the text of a case named name, its shared answers in folder/answers/.
InstallerCase parse_case(const std::string& name, const std::string& text,
                         const std::string& folder);
