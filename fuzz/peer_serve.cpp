// The service peer on its own, for the upload benchmark: HTTPS on loopback that counts and
// discards each request body and answers as the installer service does when the login is
// valid, so that a client's upload runs at the client's pace, not the service's.
//
//   peer_serve CERT KEY READY_FILE RECORD_FILE
//
// Listens on 127.0.0.1 on a free port and writes the port number to READY_FILE once listening.
// Answers, on connections kept open:
//   POST /cgi-bin/appInstaller.cgi  "Installed (N bytes)" once the whole body has come;
//   any other request               the "Success" login answer when a dtmauth cookie came with
//                                   it, otherwise a login answer without Auth.
// For each upload it appends "upload BYTES SECONDS" to RECORD_FILE: the time from the first
// byte of the request to the last byte of the answer. Stops on SIGTERM or SIGINT.
#include "service_peer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

PeerAnswer answer(const char* type, const std::string& body) {
    PeerAnswer a;
    a.given = true;
    a.keep_open = true;
    a.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return a;
}

bool is_upload(const PeerRequest& r) {
    return r.head.rfind("POST /cgi-bin/appInstaller.cgi", 0) == 0;
}

PeerAnswer answer_for(const PeerRequest& r) {
    if (is_upload(r))
        return answer("text/plain", "Installed (" + std::to_string(r.body_length) + " bytes)\n");
    if (strcasestr(r.head.c_str(), "\r\nCookie:") && r.head.find("dtmauth=") != std::string::npos)
        return answer("text/xml",
                      "<DeviceResponse><Auth><Status>Success</Status></Auth></DeviceResponse>");
    return answer("text/xml", "<DeviceResponse></DeviceResponse>");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s CERT KEY READY_FILE RECORD_FILE\n", argv[0]);
        return 2;
    }
    // Blocked here and in the serving thread it starts: sigwait() below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FILE* record = fopen(argv[4], "a");
    if (!record) {
        perror(argv[4]);
        return 1;
    }
    PeerOptions options;
    options.certificate_file = argv[1];
    options.key_file = argv[2];
    options.discard_bodies = true;
    options.answer_for = answer_for;
    options.on_answered = [record](const PeerRequest& r) {
        if (!is_upload(r))
            return;
        fprintf(record, "upload %zu %.6f\n", r.body_length, r.seconds);
        fflush(record);
    };
    const int port = peer_start(options);
    if (port == 0) {
        fprintf(stderr, "peer_serve: no listening socket, or the certificate or key is unusable\n");
        fclose(record);
        return 1;
    }
    peer_begin({});
    // Written whole under another name, then renamed: a reader never sees half a number.
    const std::string ready = argv[3], temp = ready + ".tmp";
    FILE* f = fopen(temp.c_str(), "w");
    bool written = f && fprintf(f, "%d\n", port) > 0;
    if (f && fclose(f) != 0)
        written = false;
    int status = 1;
    if (written && rename(temp.c_str(), ready.c_str()) == 0) {
        int signal = 0;
        sigwait(&stop, &signal);
        status = 0;
    } else {
        perror(ready.c_str());
    }
    peer_stop();
    fclose(record);
    return status;
}
