// One run of the conversation with the device's installer service: the login request, the
// challenge answer and the package upload, all on one transfer handle so that the cookies of
// one answer go out with the next request. Login state outlives the run in tmp/mabcookie.
#include "installer/installer.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "display/display.h"
#include "proof/proof.h"
#include "shell/shell.h"
#include "xml/xml.h"

std::string service_base = VELLANT_SERVICE_BASE;
std::string service_ca_file = VELLANT_SERVICE_CA_FILE;
InstallerLimits installer_limits;

namespace {

const char* const cookie_file = "tmp/mabcookie";
const char* const cookie_dir = "tmp";

// When the status screen was last drawn during an upload.
std::chrono::steady_clock::time_point last_frame;
// When the upload's last byte went out; none until then.
std::optional<std::chrono::steady_clock::time_point> upload_sent;
// Why one of our own callbacks gave up the transfer, for the trace line; empty otherwise.
std::string abort_reason;

using Tree = std::unique_ptr<XMLNode>;

// The text of an element is the text of its first child; an element without one reads empty.
std::string element_text(XMLNode* element) {
    if (!element)
        return std::string();
    XMLNode* first = element->item(0);
    return first ? first->text : std::string();
}

// Leading white space, an optional sign and the digits after it; anything else reads 0.
// Values beyond int are clamped rather than wrapped.
int element_number(XMLNode* element) {
    std::string text = element_text(element);
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::string body_text(const ResponseBuffer& chunk) {
    return chunk.data ? std::string(chunk.data) : std::string();
}

void reset_buffer(ResponseBuffer& chunk) {
    free(chunk.data);
    chunk.data = nullptr;
    chunk.size = 0;
}

// The cookie file holds the session's credential: its folder and the file itself stay
// private to the owner, and it is only ever our own regular file. A link in its place is
// removed, never followed (it could name any file, a device node even); anything else that is
// not a regular file is left alone. Returns whether the run may use the file.
bool protect_cookie_file() {
    struct stat st;
    if (lstat(cookie_dir, &st) != 0) {
        if (errno == ENOENT)
            mkdir(cookie_dir, 0700);
    } else if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) != 0) {
        chmod(cookie_dir, st.st_mode & 0700);
    }

    if (lstat(cookie_file, &st) != 0)
        return true; // none yet: libcurl makes it when it writes the jar
    if (S_ISLNK(st.st_mode)) {
        unlink(cookie_file);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s is not a regular file: it is left alone and no login is kept\n",
                cookie_file);
        return false;
    }
    int fd = open(cookie_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        fchmod(fd, 0600);
    close(fd);
    return regular;
}

// Sends the request set up on the handle. A transfer that did not end cleanly says why on
// standard error; whatever part of an answer it brought is not to be judged.
bool perform(CURL* curl, char* error_text) {
    error_text[0] = 0;
    abort_reason.clear();
    CURLcode res = curl_easy_perform(curl);
    if (res == CURLE_OK)
        return true;
    std::string why = error_text[0] ? error_text : curl_easy_strerror(res);
    if (!abort_reason.empty())
        why = abort_reason;
    else if (res == CURLE_WRITE_ERROR)
        why = "answer longer than " + std::to_string(max_answer_bytes) + " bytes";
    fprintf(stderr, "transfer failed: %s\n", why.c_str());
    return false;
}

// The package file as the upload reads it: exactly the size it had when it was opened. A file
// that ends sooner fails the transfer at once; waiting for the missing bytes would only end in
// the stall limit.
struct PackageSource {
    FILE* file = nullptr;
    curl_off_t size = 0;
    curl_off_t sent = 0;
};

size_t read_package(char* buffer, size_t size, size_t nitems, void* userp) {
    PackageSource* source = static_cast<PackageSource*>(userp);
    curl_off_t left = source->size - source->sent;
    size_t want = size * nitems;
    if (left <= 0)
        return 0;
    if (static_cast<curl_off_t>(want) > left)
        want = static_cast<size_t>(left);
    size_t got = fread(buffer, 1, want, source->file);
    if (got == 0) {
        abort_reason = "the package ended after " + std::to_string(source->sent) + " of " +
                       std::to_string(source->size) + " bytes";
        return CURL_READFUNC_ABORT;
    }
    source->sent += static_cast<curl_off_t>(got);
    return got;
}

// Opens a package without blocking (a FIFO would wait for a writer for ever) and keeps it only
// when it is a regular file. Null, with the error text in `error`, when it cannot be sent.
FILE* open_package(const std::string& path, curl_off_t& size, std::string& error) {
    const char* why = nullptr;
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    FILE* file = nullptr;
    if (!why) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        file = fdopen(fd, "rb");
        if (!file)
            why = strerror(errno);
    }
    if (!file) {
        if (fd >= 0)
            close(fd);
        error = "ERROR: cannot read package " + path + ": " + why;
        return nullptr;
    }
    size = static_cast<curl_off_t>(st.st_size);
    return file;
}

// The reason phrase of the last status line, e.g. "Request Entity Too Large".
size_t keep_reason(char* buffer, size_t size, size_t nitems, void* userp) {
    size_t n = size * nitems;
    if (n >= 5 && memcmp(buffer, "HTTP/", 5) == 0) {
        std::string line(buffer, n);
        std::string* reason = static_cast<std::string*>(userp);
        reason->clear();
        size_t code = line.find(' ');
        size_t text = code == std::string::npos ? code : line.find(' ', code + 1);
        if (text != std::string::npos) {
            *reason = line.substr(text + 1, 100);
            while (!reason->empty() && (reason->back() == '\r' || reason->back() == '\n'))
                reason->pop_back();
        }
    }
    return n;
}

// libcurl writes the cookie jar here; a jar it has to create gets the owner's bits only.
void cleanup_handle(CURL* curl) {
    mode_t previous = umask(077);
    curl_easy_cleanup(curl);
    umask(previous);
}

// A failed upload shows its error in the status line; only a real answer reads as done.
std::string finish_upload(const std::string& result) {
    status_message = is_error_result(result) ? shown_text(result) : "Installation Completed.";
    return result;
}

std::string upload(CURL* curl, ResponseBuffer& chunk, const std::string& package_path,
                   char* error_text) {
    print_cookies(curl);
    status_message = "Preparing...";
    render();
    last_frame = std::chrono::steady_clock::now();
    upload_sent.reset();

    PackageSource source;
    std::string unreadable;
    source.file = open_package(package_path, source.size, unreadable);
    if (!source.file) {
        cleanup_handle(curl);
        return finish_upload(unreadable);
    }
    size_t slash = package_path.rfind('/');
    std::string file_name =
        slash == std::string::npos ? package_path : package_path.substr(slash + 1);

    // The file part is read through read_package, under the name libcurl would give a file.
    struct curl_httppost* formpost = nullptr;
    struct curl_httppost* lastptr = nullptr;
    CURL_IGNORE_DEPRECATION(curl_formadd(&formpost, &lastptr, CURLFORM_COPYNAME, "command",
                                         CURLFORM_COPYCONTENTS, "Install", CURLFORM_END);
                            curl_formadd(&formpost, &lastptr, CURLFORM_COPYNAME, "file",
                                         CURLFORM_STREAM, static_cast<void*>(&source),
                                         CURLFORM_CONTENTLEN, source.size, CURLFORM_FILENAME,
                                         file_name.c_str(), CURLFORM_CONTENTTYPE, "application/zip",
                                         CURLFORM_END);)

    reset_buffer(chunk);
    std::string cookie_text = "dtmauth=" + cookie_values["dtmauth"];
    printf("Uploading with the cookie dtmauth (value not shown)\n");
    CURLcode res = curl_easy_setopt(curl, CURLOPT_COOKIE, cookie_text.c_str());
    if (res != CURLE_OK)
        fprintf(stderr, "Curl curl_easy_setopt failed: %s\n", curl_easy_strerror(res));
    std::string address = service_base + "/cgi-bin/appInstaller.cgi";
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());

    // An empty Expect header stops libcurl from waiting for "100 Continue" on a large post.
    struct curl_slist* headerlist = curl_slist_append(nullptr, "Expect:");
    CURL_IGNORE_DEPRECATION(curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, progress);)
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerlist);
    CURL_IGNORE_DEPRECATION(curl_easy_setopt(curl, CURLOPT_HTTPPOST, formpost);)
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_package);
    std::string reason;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_reason);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&reason));
    // Bigger pieces than libcurl's 64 KiB: fewer reads, writes and progress calls per package.
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

    // A large package may take long: only a transfer that stops moving in both directions is
    // given up, and once the package is sent the answer has upload_answer_seconds (progress).
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, installer_limits.upload_stall_seconds);

    bool complete = perform(curl, error_text);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::string result = body_text(chunk);
    printf("RESULT: %s", result.c_str());

    cleanup_handle(curl);
    CURL_IGNORE_DEPRECATION(curl_formfree(formpost);)
    curl_slist_free_all(headerlist);
    fclose(source.file);

    // A refusal (413 from a proxy in front of the service, a 500) or a redirect, which is not
    // followed, is no installation whatever its page says.
    if (!complete || result.empty())
        return finish_upload("ERROR: no answer to the upload");
    if (status < 200 || status > 299) {
        // The service's own refusal text says more than the status; any other page is not
        // meant for the user.
        std::string refusal = "ERROR: HTTP " + std::to_string(status);
        if (!reason.empty())
            refusal += " " + reason;
        if (is_error_result(result))
            refusal += ": " + result.substr(0, result.find_first_of("\r\n"));
        return finish_upload(refusal);
    }
    return finish_upload(result);
}

std::string answer_challenge(CURL* curl, ResponseBuffer& chunk, XMLNode* auth_challenge,
                             Tree& challenge_tree, const std::string& package_path,
                             char* error_text) {
    int algorithm = element_number(auth_challenge->firstItemWithTag("Algorithm"));
    // Any other algorithm has no digest here: the response could only be wrong, and a wrong
    // one costs one of the device's password attempts.
    if (algorithm < 0 || algorithm > 2) {
        cleanup_handle(curl);
        return "ERROR: unsupported challenge algorithm " + std::to_string(algorithm);
    }
    std::string response =
        hashAndEncode(pass, algorithm, element_text(auth_challenge->firstItemWithTag("Salt")),
                      element_number(auth_challenge->firstItemWithTag("ICount")),
                      element_text(auth_challenge->firstItemWithTag("Challenge")));

    reset_buffer(chunk);
    print_cookies(curl);
    std::string address =
        service_base + "/cgi-bin/login.cgi?challenge_data=" + response + "&request_version=1";
    printf("Sending the challenge response\n");
    fflush(stdout);

    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    // The response goes out once. On a reused connection that closes without an answer
    // libcurl sends the request again on a new one, and the service may have counted the
    // first against the device's attempts; a connection of its own is never retried.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    bool complete = perform(curl, error_text);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
    std::string body = body_text(chunk);
    printf("RESULT: %s", body.c_str());

    // A cut-off verdict is no verdict: it could read as success without its closing tags.
    if (!complete || chunk.size == 0) {
        cleanup_handle(curl);
        return "ERROR: empty response";
    }
    challenge_tree.reset(XMLNode::parseXML(body));
    if (!challenge_tree) {
        cleanup_handle(curl);
        return "ERROR: can't parse XML";
    }
    XMLNode* auth = challenge_tree->firstItemWithTag("Auth");
    if (!auth)
        return upload(curl, chunk, package_path, error_text);
    std::string status = element_text(auth->firstItemWithTag("Status"));
    if (status == "Success")
        return upload(curl, chunk, package_path, error_text);

    remaining = element_number(auth->firstItemWithTag("RetriesRemaining"));
    remove_cookie_file();
    curl_easy_setopt(curl, CURLOPT_COOKIESESSION, 1L);
    cleanup_handle(curl);
    return "ERROR: " + status;
}

// The run proper; install_bar owns the answer buffer around it. The trees parsed here are
// deleted when it returns, on every way out.
std::string run(const std::string& package_path, bool probe, ResponseBuffer& chunk,
                char* error_text) {
    bool keep_login = protect_cookie_file();
    CURL* curl = curl_easy_init();
    if (!curl)
        return "ERROR: unable to create the transfer handle";

    std::string login_address = service_base + "/cgi-bin/login.cgi?request_version=1";
    curl_easy_setopt(curl, CURLOPT_URL, login_address.c_str());
    if (keep_login) {
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, cookie_file);
        curl_easy_setopt(curl, CURLOPT_COOKIEJAR, cookie_file);
    } else {
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // the cookie engine, with no file
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The device's own trust anchor alone: a CA that merely sits in the system's folder
    // must not vouch for the device.
    curl_easy_setopt(curl, CURLOPT_CAINFO, service_ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "QNXWebClient/1.0");
    // The service is always reached directly: a proxy named in the environment would see the
    // password proof, or not reach the loopback service at all.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The event loop waits while a run lasts; a silent service must not hold it for ever.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, installer_limits.connect_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, installer_limits.answer_seconds);

    // A cut-off login answer must never be judged: without its RetriesRemaining it would
    // read as 0 attempts left, and a partial "Success" as a login.
    if (!perform(curl, error_text) || !chunk.data) {
        cleanup_handle(curl);
        return "ERROR: unable to retrieve data";
    }
    std::string body = body_text(chunk);
    Tree login_tree(XMLNode::parseXML(body));
    if (!login_tree) {
        cleanup_handle(curl);
        return "ERROR: unable to parse data";
    }

    XMLNode* auth = login_tree->firstItemWithTag("Auth");
    if (auth) {
        if (element_text(auth->firstItemWithTag("Status")) == "Success") {
            if (probe) {
                cleanup_handle(curl);
                return "OK";
            }
            return upload(curl, chunk, package_path, error_text);
        }
        remove_cookie_file();
        curl_easy_setopt(curl, CURLOPT_COOKIESESSION, 1L);
        if (probe) {
            cleanup_handle(curl);
            // The clean-up has just written the jar again.
            remove_cookie_file();
            return "NEEDAUTH";
        }
    }

    XMLNode* auth_challenge = login_tree->firstItemWithTag("AuthChallenge");
    if (!auth_challenge) {
        cleanup_handle(curl);
        return "ERROR " + body;
    }
    if (!auth_challenge->firstItemWithTag("Algorithm") ||
        !auth_challenge->firstItemWithTag("Salt") || !auth_challenge->firstItemWithTag("ICount") ||
        !auth_challenge->firstItemWithTag("Challenge")) {
        cleanup_handle(curl);
        return "ERROR. Unexpected XML " + body;
    }
    remaining = element_number(auth_challenge->firstItemWithTag("RetriesRemaining"));
    if (probe) {
        login_tree.reset();
        cleanup_handle(curl);
        return "NEEDAUTH";
    }
    Tree challenge_tree;
    return answer_challenge(curl, chunk, auth_challenge, challenge_tree, package_path, error_text);
}

} // namespace

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    size_t realsize = size * nmemb;
    ResponseBuffer* mem = static_cast<ResponseBuffer*>(userp);

    // Answers are short texts; one that grows past the limit is refused, not stored, so a
    // hostile or broken service cannot take the device's memory.
    if ((nmemb != 0 && realsize / nmemb != size) || realsize > max_answer_bytes - mem->size)
        return 0;
    char* ptr = static_cast<char*>(realloc(mem->data, mem->size + realsize + 1));
    if (!ptr) {
        printf("not enough memory (realloc returned NULL)\n");
        exit(1);
    }
    mem->data = ptr;
    memcpy(&mem->data[mem->size], contents, realsize);
    mem->size += realsize;
    mem->data[mem->size] = 0;
    return realsize;
}

int progress(void* /*clientp*/, double /*dltotal*/, double /*dlnow*/, double ultotal,
             double ulnow) {
    long sent = static_cast<long>(ulnow);
    long total = static_cast<long>(ultotal);
    char text[256];
    snprintf(text, sizeof text, "Installing: %ld of %ld", sent, total);
    status_message = text;

    // libcurl calls this about twice per upload buffer; a frame on every call would hold the
    // upload to the speed of the renderer.
    auto now = std::chrono::steady_clock::now();
    if (now - last_frame >= std::chrono::milliseconds(installer_limits.redraw_interval_ms)) {
        render();
        last_frame = now;
    }

    // An answer that drips in would keep the transfer alive for ever.
    if (ultotal > 0 && ulnow >= ultotal) {
        if (!upload_sent) {
            upload_sent = now;
        } else if (now - *upload_sent >=
                   std::chrono::seconds(installer_limits.upload_answer_seconds)) {
            abort_reason = "no whole answer within " +
                           std::to_string(installer_limits.upload_answer_seconds) +
                           " s of the package's last byte";
            return 1;
        }
    }
    return 0;
}

std::string install_bar(const std::string& package_path, bool probe) {
    ResponseBuffer chunk{nullptr, 0};
    char error_text[CURL_ERROR_SIZE];
    std::string result = run(package_path, probe, chunk, error_text);
    free(chunk.data);
    // The screen shows only the beginning of a long result; the trace keeps all of it.
    if (shown_text(result) != result)
        printf("Result in full: %s\n", result.c_str());
    return result;
}

void remove_cookie_file() {
    struct stat st;
    if (lstat(cookie_file, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        unlink(cookie_file);
}

std::string check_package(const std::string& package_path) {
    curl_off_t size;
    std::string error;
    if (FILE* file = open_package(package_path, size, error))
        fclose(file);
    return error;
}

bool is_error_result(const std::string& result) {
    return result.compare(0, 5, "ERROR") == 0;
}

std::string shown_text(const std::string& result) {
    // Characters, not bytes: a cut inside a UTF-8 sequence would leave a broken one behind.
    const size_t limit = 200;
    size_t characters = 0;
    for (size_t i = 0; i < result.size(); ++i) {
        bool starts_character = (static_cast<unsigned char>(result[i]) & 0xC0) != 0x80;
        if (starts_character && ++characters > limit)
            return result.substr(0, i) + "\u2026";
    }
    return result;
}
