// A package checked against its own manifest before it is sent: each file the manifest lists
// in a section after the main one ("Archive-Asset-Name" with "Archive-Asset-SHA-512-Digest")
// is read from the archive and its SHA-512 compared, so a cut download or a flipped byte is
// found here instead of after the whole upload.
#include "shell/shell.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "display/display.h"
#include "installer/installer.h"
#include "libzip.h"

namespace {

const size_t digest_size = 64; // SHA-512
// The reads' size: large enough that libzip's and the digest's per-call costs vanish, small
// enough that progress and Cancel are heard several times a second on the device.
const size_t read_size = 64 << 10;

// Base64 of either alphabet (standard "+/" or URL-safe "-_"), padding optional, into exactly
// the 64 bytes of a SHA-512 digest.
bool decode_digest(std::string text, unsigned char* out) {
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    if (text.size() != (digest_size * 4 + 2) / 3)
        return false;
    uint32_t bits = 0;
    int held = 0;
    size_t written = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' || c == '-' ? 62
                : c == '/' || c == '_' ? 63
                                       : -1;
        if (v < 0)
            return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[written++] = static_cast<unsigned char>(bits >> held);
        }
    }
    return written == digest_size;
}

PackageCheck damaged(const std::string& name, const char* what) {
    PackageCheck check;
    check.outcome = PackageCheck::DAMAGED;
    check.problem = "damaged: " + visible_text(name, 120) + " " + what;
    return check;
}

// SHA-512, fetched from the provider once rather than on every file.
const EVP_MD* sha512() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return md;
}

struct Entry {
    zip_uint64_t index;
    const ListedFile* listed;
    zip_uint64_t size;
    bool stored;
};

// Reads into digest from a stored entry's range or a whole entry's file, whichever is open.
struct EntryReader {
    zip_source_t* range = nullptr;
    zip_file_t* file = nullptr;

    zip_int64_t read(char* buf, zip_uint64_t size) {
        return range != nullptr ? libzip.source_read(range, buf, size)
                                : libzip.fread(file, buf, size);
    }
    void close() {
        if (range != nullptr) {
            libzip.source_close(range);
            libzip.source_free(range);
        }
        if (file != nullptr)
            libzip.fclose(file);
        range = nullptr;
        file = nullptr;
    }
};

// A stored entry's bytes from `from` on, `length` of them, without libzip's CRC.
bool open_range(zip_t* archive, zip_uint64_t index, zip_uint64_t from, zip_uint64_t length,
                EntryReader& reader) {
    reader.range =
        libzip.source_zip(archive, archive, index, 0, from, static_cast<zip_int64_t>(length));
    if (reader.range != nullptr && libzip.source_open(reader.range) == 0)
        return true;
    if (reader.range != nullptr)
        libzip.source_free(reader.range);
    reader.range = nullptr;
    return false;
}

// One entry's bytes into digest. libzip computes the CRC of every whole entry it reads, which
// costs a fifth of the digest's time; a stored entry's bytes are the file's, and the digest
// checks them more strongly, so it is read as two ranges short of the whole (all but its last
// byte, then that byte), which libzip reads without. A deflated entry is read whole: its
// inflating dwarfs the CRC. False when the entry cannot be read (a damaged stream, a deflated
// entry's wrong CRC) or the check was stopped (*stopped set).
bool digest_entry(zip_t* archive, const Entry& entry, EVP_MD_CTX* ctx, unsigned char* digest,
                  char* buf, uint64_t& done, uint64_t total, const CheckObserver& observer,
                  bool* stopped) {
    const bool in_ranges = entry.stored && entry.size > 1;
    const zip_uint64_t pieces[2][2] = {{0, entry.size - 1}, {entry.size - 1, 1}};
    bool ok = EVP_DigestInit_ex2(ctx, sha512(), nullptr) == 1;
    // A stream that inflates past the size the directory gives is damaged: it is not read on.
    zip_uint64_t got = 0;
    for (int piece = 0; ok && piece < (in_ranges ? 2 : 1); ++piece) {
        EntryReader reader;
        if (in_ranges)
            ok = open_range(archive, entry.index, pieces[piece][0], pieces[piece][1], reader);
        else
            ok = (reader.file = libzip.fopen_index(archive, entry.index, 0)) != nullptr;
        while (ok) {
            zip_int64_t n = reader.read(buf, read_size);
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            got += static_cast<zip_uint64_t>(n);
            ok = got <= entry.size && EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
            done += static_cast<uint64_t>(n);
            if (observer.progress)
                observer.progress(done, total);
            if (observer.should_stop && observer.should_stop()) {
                *stopped = true;
                ok = false;
            }
        }
        reader.close();
    }
    unsigned int length = 0;
    return ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == digest_size;
}

PackageCheck check_archive(zip_t* archive, const CheckObserver& observer) {
    PackageCheck check;
    std::string text;
    if (!read_manifest(archive, text))
        return check;
    const std::vector<ListedFile> listed = listed_files(text);
    if (listed.empty()) {
        check.outcome = PackageCheck::NOT_CHECKED;
        return check;
    }
    std::map<std::string, const ListedFile*> by_name;
    for (const ListedFile& l : listed)
        by_name.emplace(l.name, &l);

    // What is there and what is not, before any file is read: a missing or unlisted file is
    // named at once, whatever the package's size.
    std::vector<Entry> entries;
    std::map<std::string, bool> found;
    uint64_t total = 0;
    zip_int64_t count = libzip.get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        const char* entry_name = libzip.get_name(archive, index, 0);
        zip_stat_t st;
        libzip.stat_init(&st);
        if (entry_name == nullptr || libzip.stat_index(archive, index, 0, &st) != 0)
            return check;
        const std::string name = entry_name;
        auto l = by_name.find(name);
        if (l == by_name.end()) {
            if (name.empty() || name.back() == '/' || name.compare(0, 9, "META-INF/") == 0)
                continue;
            return damaged(name, "is not listed in the package's manifest");
        }
        found[name] = true;
        const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
        entries.push_back(Entry{index, l->second, st.size, stored});
        total += st.size;
    }
    for (const ListedFile& l : listed)
        if (!found.count(l.name))
            return damaged(l.name, "is missing from the package");

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<char[]> buf(new char[read_size]);
    if (!ctx || sha512() == nullptr)
        return check;
    uint64_t done = 0;
    if (observer.progress)
        observer.progress(0, total);
    for (const Entry& entry : entries) {
        unsigned char expected[digest_size], actual[digest_size];
        bool stopped = false;
        bool read = digest_entry(archive, entry, ctx.get(), actual, buf.get(), done, total,
                                 observer, &stopped);
        if (stopped) {
            check.outcome = PackageCheck::STOPPED;
            return check;
        }
        if (!read || !decode_digest(entry.listed->digest, expected) ||
            memcmp(expected, actual, digest_size) != 0)
            return damaged(entry.listed->name, "does not match the package's manifest");
    }
    check.outcome = PackageCheck::CHECKED;
    return check;
}


// The check of the archive open on fd (taken: closed here), a regular file as st gives it.
PackageCheck check_open_file(int fd, const struct stat& st, const CheckObserver& observer) {
    PackageCheck check;
    zip_t* archive = open_archive(fd, st);
    if (archive == nullptr)
        return check;
    check = check_archive(archive, observer);
    libzip.discard(archive);
    return check;
}

// What the last checks found, by path, for the file as it stood: a file unchanged since (the
// same file, size, modification and change times) needs no second reading.
struct Checked {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec modified, changed;
    PackageCheck check;

    bool same(const struct stat& st) const {
        return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
               modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
               changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec;
    }
};
std::map<std::string, Checked> checked;

} // namespace

PackageCheck check_package_digests(const std::string& path, const CheckObserver& observer) {
    PackageCheck check;
    if (!load_libzip())
        return check;
    struct stat st;
    int fd = open_package_file(path, st);
    if (fd < 0)
        return check;
    return check_open_file(fd, st, observer);
}

PackageCheck check_package_digests(const ConfirmedPackage& package, const CheckObserver& observer) {
    PackageCheck check;
    if (package.fd < 0 || !load_libzip())
        return check;
    // A descriptor of its own for libzip to close, on the same open file: its reads are
    // positioned, so the upload's are not disturbed.
    int fd = fcntl(package.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return check;
    return check_open_file(fd, package.confirmed, observer);
}

CheckVerdict check_before_sending(const ConfirmedPackage& package) {
    CheckVerdict verdict;
    const PackageInfo info = package_info(package.path);
    if (!info.ok || !info.lists_digests || !package.unsendable().empty())
        return verdict; // nothing to check: the flow's own tests go on
    auto known = checked.find(package.path);
    if (known != checked.end() && known->second.same(package.confirmed)) {
        verdict.problem = known->second.check.problem;
        return verdict;
    }
    const std::string name = visible_text(display_file(package.path), 60);
    const std::string before = status_message;
    const AlertButton cancel[] = {{"Cancel", "Install Cancel"}};
    cancel_pressed = false;
    const std::string text = "Checking " + name;
    show_alert(&cancel_dialog, text.c_str(), cancel, 1, false, true);
    // A whole frame first: the progress frames draw only the status band, and the confirmation
    // just closed may still be in the rest of the picture.
    status_message = text + "... 0 %";
    render();
    int shown = -1;
    std::chrono::steady_clock::time_point drawn;
    CheckObserver observer;
    observer.progress = [&](uint64_t done, uint64_t total) {
        // A frame when the figure changes, and no more often than the upload draws them: a
        // small package is checked in far less time than a hundred frames would take.
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        const auto now = std::chrono::steady_clock::now();
        if (percent == shown ||
            (shown >= 0 &&
             now - drawn < std::chrono::milliseconds(installer_limits.redraw_interval_ms)))
            return;
        shown = percent;
        drawn = now;
        status_message = "Checking " + name + "... " + std::to_string(percent) + " %";
        render_progress(static_cast<double>(percent) / 100);
    };
    observer.should_stop = [] { return screen_observer().should_stop() != StopRequest::none; };
    const PackageCheck check = check_package_digests(package, observer);
    if (cancel_dialog != 0) {
        dialog_destroy(cancel_dialog);
        cancel_dialog = 0;
    }
    if (check.outcome == PackageCheck::STOPPED) {
        // As a Cancel of the upload leaves it: the status line says so, nothing is judged.
        status_message = "Cancelled";
        verdict.cancelled = true;
        return verdict;
    }
    status_message = before;
    if (check.outcome == PackageCheck::CHECKED || check.outcome == PackageCheck::DAMAGED)
        checked[package.path] =
            Checked{package.confirmed.st_dev,  package.confirmed.st_ino,  package.confirmed.st_size,
                    package.confirmed.st_mtim, package.confirmed.st_ctim, check};
    if (check.outcome == PackageCheck::DAMAGED)
        verdict.problem = check.problem;
    return verdict;
}
