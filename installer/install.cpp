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
#include <memory>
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
// private to the owner.
void protect_cookie_file() {
    struct stat st;
    if (stat(cookie_dir, &st) != 0 && errno == ENOENT)
        mkdir(cookie_dir, 0700);
    chmod(cookie_file, 0600);
}

// libcurl writes the cookie jar here; a jar it has to create gets the owner's bits only.
void cleanup_handle(CURL* curl) {
    mode_t previous = umask(077);
    curl_easy_cleanup(curl);
    umask(previous);
}

std::string upload(CURL* curl, ResponseBuffer& chunk, const std::string& package_path) {
    print_cookies(curl);
    status_message = "Preparing...";
    render();
    last_frame = std::chrono::steady_clock::now();

    struct curl_httppost* formpost = nullptr;
    struct curl_httppost* lastptr = nullptr;
    CURL_IGNORE_DEPRECATION(curl_formadd(&formpost, &lastptr, CURLFORM_COPYNAME, "command",
                                         CURLFORM_COPYCONTENTS, "Install", CURLFORM_END);
                            curl_formadd(&formpost, &lastptr, CURLFORM_COPYNAME, "file",
                                         CURLFORM_FILE, package_path.c_str(), CURLFORM_CONTENTTYPE,
                                         "application/zip", CURLFORM_END);)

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
    // Bigger pieces than libcurl's 64 KiB: fewer reads, writes and progress calls per package.
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

    // A large package may take long, and the service may think long before it answers: only
    // a transfer that stops moving in both directions is given up.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, installer_limits.upload_stall_seconds);

    curl_easy_perform(curl);
    std::string result = body_text(chunk);
    printf("RESULT: %s", result.c_str());

    cleanup_handle(curl);
    CURL_IGNORE_DEPRECATION(curl_formfree(formpost);)
    curl_slist_free_all(headerlist);

    status_message = "Installation Completed.";
    if (result.empty())
        return "ERROR: no answer to the upload";
    return result;
}

std::string answer_challenge(CURL* curl, ResponseBuffer& chunk, XMLNode* auth_challenge,
                             Tree& challenge_tree, const std::string& package_path) {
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
    curl_easy_perform(curl);
    std::string body = body_text(chunk);
    printf("RESULT: %s", body.c_str());

    if (chunk.size == 0) {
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
        return upload(curl, chunk, package_path);
    std::string status = element_text(auth->firstItemWithTag("Status"));
    if (status == "Success")
        return upload(curl, chunk, package_path);

    remaining = element_number(auth->firstItemWithTag("RetriesRemaining"));
    unlink(cookie_file);
    curl_easy_setopt(curl, CURLOPT_COOKIESESSION, 1L);
    cleanup_handle(curl);
    return "ERROR: " + status;
}

// The run proper; install_bar owns the answer buffer around it. The trees parsed here are
// deleted when it returns, on every way out.
std::string run(const std::string& package_path, bool probe, ResponseBuffer& chunk) {
    protect_cookie_file();
    CURL* curl = curl_easy_init();
    if (!curl)
        return "ERROR: unable to create the transfer handle";

    std::string login_address = service_base + "/cgi-bin/login.cgi?request_version=1";
    curl_easy_setopt(curl, CURLOPT_URL, login_address.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, cookie_file);
    curl_easy_setopt(curl, CURLOPT_COOKIEJAR, cookie_file);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, service_ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "QNXWebClient/1.0");
    // The service is always reached directly: a proxy named in the environment would see the
    // password proof, or not reach the loopback service at all.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The event loop waits while a run lasts; a silent service must not hold it for ever.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, installer_limits.connect_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, installer_limits.answer_seconds);

    curl_easy_perform(curl);
    if (!chunk.data) {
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
            return upload(curl, chunk, package_path);
        }
        unlink(cookie_file);
        curl_easy_setopt(curl, CURLOPT_COOKIESESSION, 1L);
        if (probe) {
            cleanup_handle(curl);
            // The clean-up has just written the jar again.
            unlink(cookie_file);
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
    return answer_challenge(curl, chunk, auth_challenge, challenge_tree, package_path);
}

} // namespace

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    size_t realsize = size * nmemb;
    ResponseBuffer* mem = static_cast<ResponseBuffer*>(userp);

    // A length that cannot even be counted is as fatal as one that cannot be stored.
    bool fits = (nmemb == 0 || realsize / nmemb == size) && realsize < SIZE_MAX - mem->size;
    char* ptr = fits ? static_cast<char*>(realloc(mem->data, mem->size + realsize + 1)) : nullptr;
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
    return 0;
}

std::string install_bar(const std::string& package_path, bool probe) {
    ResponseBuffer chunk{nullptr, 0};
    std::string result = run(package_path, probe, chunk);
    free(chunk.data);
    return result;
}
