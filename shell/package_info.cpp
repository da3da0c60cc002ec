// What a package says of itself: the main section of META-INF/MANIFEST.MF inside the .bar (a
// zip archive), read with libzip without unpacking anything else. Whatever the file holds, the
// read costs at most the archive's central directory and 64 KiB of manifest.
#include "shell/shell.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "libzip.h"

LibZip libzip;

namespace {

const late::Call libzip_calls[] = {
#define VELLANT_LATE_CALL(ret, name, params) VELLANT_LATE_ENTRY(libzip, zip_, ret, name, params)
#include "libzip_calls.h"
#undef VELLANT_LATE_CALL
};
// By its interface version's file name, that of the libzip the build found.
late::Library libzip_library({"libzip.so." VELLANT_LIBZIP_SOVERSION}, libzip_calls);

} // namespace

bool load_libzip() {
    static bool traced = false;
    if (libzip_library.open())
        return true;
    if (!traced)
        fprintf(stderr, "%s\n", package_reader_missing().c_str());
    traced = true;
    return false;
}

// The archive's bytes as libzip reads them: positioned reads (pread) on the descriptor we
// opened, with 64-bit offsets whatever libzip was built with. libzip never opens, seeks or
// stats the file itself, so a libzip built without large-file support (Debian's armhf one is)
// still reads packages of 2 GiB and more. Freed by libzip's last call, or by us when libzip
// never took it.
namespace {

struct PackageSource {
    int fd = -1;
    zip_int64_t size = 0; // from fstat: the archive as it was opened
    time_t modified = 0;
    zip_int64_t at = 0;
    int error[2] = {0, 0}; // libzip's code and errno, as ZIP_SOURCE_ERROR hands them on

    ~PackageSource() {
        if (fd >= 0)
            close(fd);
    }
    zip_int64_t fail(int zip_error, int system_error) {
        error[0] = zip_error;
        error[1] = system_error;
        return -1;
    }
};

zip_int64_t package_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    PackageSource* source = static_cast<PackageSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        source->at = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        zip_uint64_t left = static_cast<zip_uint64_t>(source->size - source->at);
        size_t want = static_cast<size_t>(std::min<zip_uint64_t>({len, left, 1u << 30}));
        char* into = static_cast<char*>(data);
        size_t got = 0;
        while (got < want) {
            ssize_t n = pread(source->fd, into + got, want - got,
                              static_cast<off_t>(source->at + static_cast<zip_int64_t>(got)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return source->fail(ZIP_ER_READ, errno);
            if (n == 0)
                break; // the file shrank since it was opened
            got += static_cast<size_t>(n);
        }
        source->at += static_cast<zip_int64_t>(got);
        return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t))
            return source->fail(ZIP_ER_INVAL, 0);
        zip_stat_t* st = static_cast<zip_stat_t*>(data);
        libzip.stat_init(st);
        st->size = static_cast<zip_uint64_t>(source->size);
        st->mtime = source->modified;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        if (len < sizeof source->error)
            return -1;
        memcpy(data, source->error, sizeof source->error);
        return sizeof source->error;
    case ZIP_SOURCE_FREE:
        delete source;
        return 0;
    case ZIP_SOURCE_SEEK: {
        if (len < sizeof(zip_source_args_seek_t))
            return source->fail(ZIP_ER_INVAL, 0);
        const zip_source_args_seek_t* seek = static_cast<const zip_source_args_seek_t*>(data);
        zip_int64_t base = seek->whence == SEEK_SET   ? 0
                           : seek->whence == SEEK_CUR ? source->at
                           : seek->whence == SEEK_END ? source->size
                                                      : -1;
        // Within the file, and no sum that could overflow.
        if (base < 0 || (seek->offset < 0 && seek->offset < -base) ||
            (seek->offset > 0 && seek->offset > source->size - base))
            return source->fail(ZIP_ER_INVAL, 0);
        source->at = base + seek->offset;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return source->at;
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
        return source->fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

} // namespace

zip_t* open_archive(int fd, const struct stat& st) {
    PackageSource* state = new PackageSource;
    state->fd = fd;
    state->size = static_cast<zip_int64_t>(st.st_size);
    state->modified = st.st_mtim.tv_sec;
    zip_error_t error{};
    zip_source_t* source = libzip.source_function_create(package_source, state, &error);
    if (source == nullptr) {
        delete state;
        return nullptr;
    }
    zip_t* archive = libzip.open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr)
        libzip.source_free(source); // not taken: its FREE call releases the state
    return archive;
}

namespace {

const char* const manifest_name = "META-INF/MANIFEST.MF";
const zip_uint64_t max_manifest = 64 * 1024;
// The stored form of a manifest of 64 KiB: deflate adds a few bytes a block at worst, and a
// limit on it keeps a stream that inflates to almost nothing from being read at length.
const zip_uint64_t max_stored_manifest = max_manifest + 1024;

bool same_name(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

std::string trimmed(const std::string& s) {
    size_t from = s.find_first_not_of(" \t");
    if (from == std::string::npos)
        return "";
    return s.substr(from, s.find_last_not_of(" \t") + 1 - from);
}

// Calls each(section, name, value) for every "Name: value" header of a manifest, in order;
// section 0 is the main one, each empty line starts the next. Lines end by LF, CRLF or CR; a line
// that begins with one space continues the value before it.
template <typename Each> void each_header(const std::string& text, Each each) {
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    size_t section = 0;
    std::string name, value;
    bool open = false;
    auto flush = [&] {
        if (open)
            each(section, name, value);
        open = false;
    };
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end;
        if (at < text.size())
            at += text.compare(at, 2, "\r\n") == 0 ? 2 : 1;

        if (line.empty()) {
            flush();
            section++;
            continue;
        }
        if (line[0] == ' ') {
            if (open)
                value += line.substr(1);
            continue;
        }
        flush();
        size_t colon = line.find(':');
        open = colon != std::string::npos;
        if (open) {
            name = line.substr(0, colon);
            value = line.substr(colon + 1);
        }
    }
    flush();
}

// The main section's headers into the fields they name; header names are compared without
// letter case, and the first of a name wins, as the usual manifest readers do. What follows the
// main section describes single entries of the archive, not the package.
void parse_manifest(const std::string& text, PackageInfo& info) {
    struct Field {
        const char* name;
        std::string PackageInfo::*field;
    };
    static const Field fields[] = {{"Package-Name", &PackageInfo::name},
                                   {"Package-Version", &PackageInfo::version},
                                   {"Package-Author", &PackageInfo::author},
                                   {"Application-Name", &PackageInfo::application}};
    each_header(text, [&](size_t section, const std::string& name, const std::string& value) {
        if (section != 0)
            return;
        for (const Field& f : fields) {
            if (same_name(name, f.name) && (info.*f.field).empty())
                info.*f.field = trimmed(value);
        }
    });
}

} // namespace

std::vector<ListedFile> listed_files(const std::string& manifest) {
    std::vector<ListedFile> listed;
    ListedFile file;
    size_t in = 0;
    auto end_section = [&] {
        if (!file.name.empty() && !file.digest.empty())
            listed.push_back(file);
        file = ListedFile();
    };
    each_header(manifest, [&](size_t section, const std::string& name, const std::string& value) {
        if (section == 0)
            return;
        if (section != in)
            end_section();
        in = section;
        if (same_name(name, "Archive-Asset-Name") && file.name.empty())
            file.name = trimmed(value);
        else if (same_name(name, "Archive-Asset-SHA-512-Digest") && file.digest.empty())
            file.digest = trimmed(value);
    });
    end_section();
    return listed;
}

bool manifest_lists_digests(const std::string& manifest) {
    return !listed_files(manifest).empty();
}

bool archive_carries_signatures(zip_t* archive) {
    for (const char* name :
         {"META-INF/AUTHOR.SF", "META-INF/AUTHOR.EC", "META-INF/RDK.SF", "META-INF/RDK.EC"})
        if (libzip.name_locate(archive, name, 0) < 0)
            return false;
    return true;
}

// The manifest's bytes, or false when the archive has none that can be read within the limits.
bool read_manifest(zip_t* archive, std::string& text) {
    zip_int64_t index = libzip.name_locate(archive, manifest_name, 0);
    if (index < 0)
        return false;
    zip_stat_t st;
    libzip.stat_init(&st);
    if (libzip.stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || st.size > max_manifest ||
        ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > max_stored_manifest))
        return false;
    zip_file_t* file = libzip.fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr)
        return false;
    // libzip reads on past the size the directory gives: one byte more than allowed tells a
    // manifest that is longer than that. Not zeroed: only what was read is used.
    const zip_uint64_t cap = max_manifest + 1;
    std::unique_ptr<char[]> buf(new char[cap]);
    zip_uint64_t got = 0;
    bool ok = true;
    while (got < cap) {
        zip_int64_t n = libzip.fread(file, buf.get() + got, cap - got);
        if (n < 0)
            ok = false; // a damaged or encrypted entry, a wrong checksum
        if (n <= 0)
            break;
        got += static_cast<zip_uint64_t>(n);
    }
    libzip.fclose(file);
    if (!ok || got > max_manifest)
        return false;
    text.assign(buf.get(), got);
    return true;
}

namespace {

// Which file a manifest was read from, and as it stood then.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec modified {
    }, changed{};

    explicit FileId(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), modified(st.st_mtim),
          changed(st.st_ctim) {}
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct Known {
    FileId id;
    PackageInfo info;
};

std::deque<std::string> queued;     // read ahead next, in the list's order
std::map<std::string, Known> known; // read ahead, by path

// read_package_info; *id is the regular file read, when there was one.
PackageInfo read_info(const std::string& path, std::optional<FileId>* id);

} // namespace

std::string package_reader_missing() {
    // For the user: what is needed, then the opener's reason. Empty while libzip is usable (or
    // not yet tried).
    const std::string& why = libzip_library.error();
    return why.empty() ? why : "libzip is needed to read packages: " + why;
}

PackageInfo read_package_info(const std::string& path) {
    return read_info(path, nullptr);
}

void read_ahead(const std::vector<std::string>& paths) {
    known.clear();
    queued.assign(paths.begin(), paths.end());
}

bool read_ahead_step() {
    if (queued.empty())
        return false;
    std::string path = std::move(queued.front());
    queued.pop_front();
    std::optional<FileId> id;
    PackageInfo info = read_info(path, &id);
    if (id)
        known.insert_or_assign(std::move(path), Known{*id, std::move(info)});
    return true;
}

void stop_read_ahead() {
    std::deque<std::string>().swap(queued);
}

PackageInfo package_info(const std::string& path) {
    auto found = known.find(path);
    struct stat st;
    if (found != known.end() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        found->second.id == FileId(st))
        return found->second.info;
    return read_package_info(path);
}

int open_package_file(const std::string& path, struct stat& st) {
    // Not blocking: opening a FIFO for reading would wait for a writer. Only a regular file is
    // read any further.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

PackageInfo read_info(const std::string& path, std::optional<FileId>* id) {
    PackageInfo info;
    if (!load_libzip())
        return info;
    struct stat st;
    int fd = open_package_file(path, st);
    if (fd < 0)
        return info;
    if (id != nullptr)
        id->emplace(st);
    zip_t* archive = open_archive(fd, st);
    if (archive == nullptr)
        return info;
    std::string text;
    bool found = read_manifest(archive, text);
    info.signed_by_author = found && archive_carries_signatures(archive);
    libzip.discard(archive);
    if (!found)
        return info;
    parse_manifest(text, info);
    info.lists_digests = manifest_lists_digests(text);
    info.ok = !info.name.empty();
    if (!info.ok)
        info = PackageInfo();
    return info;
}

} // namespace
