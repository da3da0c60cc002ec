// The tests' installer service for answers the device simulator never gives: a loopback
// socket served from a thread of the process that runs the client, HTTPS for the tests and
// the upload benchmark, plain HTTP for the conversation fuzzer. It answers the requests of one
// conversation in turn with prepared bytes (a case file's answers, the fuzzer's, the
// benchmark's), whatever they ask for, and keeps what it was asked. When a connection closes
// follows from the answers alone, never from a clock: the same answers meet the same client
// the same way however busy the machine is.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct PeerAnswer {
    bool given = false;     // false: the request is met by a closed connection
    std::string bytes;      // sent exactly as they are, status line and headers included
    bool keep_open = false; // the connection stays open until the conversation ends
    // With keep_open: the connection is closed when the next request arrives, on it or on
    // another one. A request on it is then refused: taken whole, never answered.
    bool refuse_reuse = false;
    // Without keep_open, over TLS: the connection ends with a close_notify, not just closed.
    bool close_notify = false;
    int delay_ms = 0; // sent this long after the request came whole
};

struct PeerRequest {
    std::string head;       // request line and header lines, up to the blank line
    std::string body;       // empty when bodies are discarded
    size_t body_length = 0; // the body's bytes, kept or discarded
    double seconds = 0;     // from the request's first byte to its answer's last, once sent
    int connection = 0;     // which connection of the conversation, 0 for the first accepted
    bool reused = false;    // an earlier request came on the same connection
    bool refused = false;   // the connection was closed under it, unanswered
    int answer = -1;        // the answer it got, -1 for none
    std::string alpn;       // the protocol the TLS handshake chose, empty for none
    bool resumed = false;   // the connection's TLS handshake resumed an earlier session
    bool closed = false;    // its answer closed the connection (close-after, drop-after), now shut
};

struct PeerOptions {
    // Not empty: HTTPS, with a fresh self-signed certificate for 127.0.0.1 and localhost
    // written to this file (PEM), the client's trust anchor. It offers h2 and http/1.1 by ALPN,
    // as a service that speaks HTTP/2 would. It grants TLS sessions (tickets, and a cache for
    // older clients) that a later connection of the same peer may resume, as a real service's
    // would: a client's sharing of them shows.
    std::string certificate_file;
    // Ends a connection kept open once the client's thread can only be waiting for more of an
    // answer that never comes (see service_peer.cpp): for the fuzzer, which has no time for the
    // client's own limit.
    bool end_endless_waits = false;
    // With certificate_file: the certificate (PEM, its chain after it) and this key are read
    // from the files, not made anew.
    std::string key_file;
    // Request bodies sent with a Content-Length are counted as they arrive, never kept: an
    // upload of any size costs the peer no memory. Only body_length tells of them.
    bool discard_bodies = false;
    // Set: each request's answer is chosen by what it asks, in place of the answers in turn.
    std::function<PeerAnswer(const PeerRequest&)> answer_for;
    // Set: told of each answered request once its answer is sent, on the serving thread.
    std::function<void(const PeerRequest&)> on_answered;
};

// Listens on 127.0.0.1 on a free port and starts the serving thread; the port, or 0 when no
// socket (or certificate) could be set up.
int peer_start(const PeerOptions& options = {});
// The answers for the requests of the next conversation: each request that is not refused
// takes the next one (requests beyond them get none).
void peer_begin(const std::vector<PeerAnswer>& answers);
// Whether request bodies are discarded (see PeerOptions), from the next conversation on.
void peer_discard_bodies(bool discard);
// The requests that arrived whole so far, in order.
std::vector<PeerRequest> peer_requests();
// Ends the conversation: closes every connection still open and returns the requests that
// arrived whole, in order.
std::vector<PeerRequest> peer_finish();
// Stops the thread and closes the socket.
void peer_stop();

// Whether needle occurs in haystack. Lives here, away from the fuzzer's comparison hooks, so
// that the secrets the harness looks for never reach the fuzzer's dictionary.
bool peer_contains(const std::string& haystack, const std::string& needle);
