// An installer service for the conversation fuzzer: plain HTTP on a loopback socket, served
// from a thread of the fuzzing process. It answers the requests of one conversation in turn
// with prepared bytes, whatever they ask for, and keeps what it was asked. When a connection
// closes follows from the answers alone, never from a clock: the same answers meet the same
// client the same way however busy the machine is.
#pragma once

#include <string>
#include <vector>

struct PeerAnswer {
    bool given = false;     // false: the request is met by a closed connection
    std::string bytes;      // sent exactly as they are, status line and headers included
    bool keep_open = false; // the connection stays open until the conversation ends
    // With keep_open: the connection is closed when the next request arrives, on it or on
    // another one. A request on it is then refused: taken whole, never answered.
    bool refuse_reuse = false;
};

struct PeerRequest {
    std::string head; // request line and header lines, up to the blank line
    std::string body;
    int connection = 0;   // which connection of the conversation, 0 for the first accepted
    bool reused = false;  // an earlier request came on the same connection
    bool refused = false; // the connection was closed under it, unanswered
    int answer = -1;      // the answer it got, -1 for none
};

// Listens on 127.0.0.1 on a free port and starts the serving thread; the port, or 0 when no
// socket could be set up.
int peer_start();
// The answers for the requests of the next conversation: each request that is not refused
// takes the next one (requests beyond them get none).
void peer_begin(const std::vector<PeerAnswer>& answers);
// Ends the conversation: closes every connection still open and returns the requests that
// arrived whole, in order.
std::vector<PeerRequest> peer_finish();
// Stops the thread and closes the socket.
void peer_stop();

// Whether needle occurs in haystack. Lives here, away from the fuzzer's comparison hooks, so
// that the secrets the harness looks for never reach the fuzzer's dictionary.
bool peer_contains(const std::string& haystack, const std::string& needle);
