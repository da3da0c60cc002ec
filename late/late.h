// Libraries opened when first needed instead of at start-up: a start that never needs one does
// not pay for loading it, and the program still runs, without what it offers, where it is
// missing. Each such library has a list file of the calls the program makes of it, a line
// VELLANT_LATE_CALL(return type, name, (parameters)) each, the name without the library's prefix
// ("easy_init" for curl_easy_init). The list is included once with VELLANT_LATE_MEMBER for the
// table of function pointers, and once with VELLANT_LATE_ENTRY for the Calls a Library fills,
// which checks each entry against the library's own header (installer/libcurl.h, libcurl.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace late {

// One call of a library: its symbol, and the table member its address goes to.
struct Call {
    const char* name;
    void** address;
};

// Where the address of a table member of type Listed goes, when Listed is the function's
// declared type. dlsym's own manual writes a function's address through void** this way.
template <typename Declared, typename Listed> void** checked(Listed* member) {
    static_assert(std::is_same_v<Declared, Listed>, "a listed call differs from its declaration");
    return reinterpret_cast<void**>(member);
}

// A library opened on the first open() from any thread: the first of its file names that the
// loader finds is opened and every listed call looked up in it, all or nothing: on failure no
// table member is left written (only those `ready` uses are, while it runs), the library is
// closed again, and error() names the file and the call missing. The outcome is kept: later
// open()s answer with it without trying again.
//
// A library opened is never closed: the calls' addresses are in process-wide tables that any
// thread may use until the process ends, and what the library keeps for itself (TLS state,
// caches) lives in it until then; the end of the process releases it all at once.
class Library {
  public:
    // `files` are tried in turn (interface names, "libcurl.so.4"; a path works too). `ready`,
    // when given, runs once the calls it uses, the list's first `ready_uses` (all by default),
    // are in the table, before the others are looked up: false, with the reason in *why, takes
    // the library back as if a call were missing. So a library too old for the list is named by
    // its version, not by the first call it lacks.
    Library(std::vector<const char*> files, const Call* calls, size_t count,
            bool (*ready)(std::string* why) = nullptr, size_t ready_uses = SIZE_MAX)
        : files_(std::move(files)), calls_(calls), count_(count), ready_(ready),
          ready_uses_(ready_uses < count ? ready_uses : count) {}
    template <size_t N>
    Library(std::vector<const char*> files, const Call (&calls)[N],
            bool (*ready)(std::string* why) = nullptr, size_t ready_uses = SIZE_MAX)
        : Library(std::move(files), calls, N, ready, ready_uses) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // True when the library is open and every call in its table.
    bool open();
    // Why open() failed: the loader's reason for each file ("libfoo.so.1: cannot open shared
    // object file: ..."), "libfoo.so.1 has no foo_bar", or what `ready` said. Empty otherwise.
    const std::string& error() const { return error_; }

  private:
    bool load();

    std::vector<const char*> files_;
    const Call* calls_;
    size_t count_;
    bool (*ready_)(std::string* why);
    size_t ready_uses_;
    std::once_flag once_;
    bool open_ = false;
    std::string error_;
};

} // namespace late

// A list's entry as a member of the library's table: its function pointer, null until opened.
#define VELLANT_LATE_MEMBER(ret, name, params) ret(*name) params = nullptr;
// A list's entry as the Call of `table`'s member, the symbol being `prefix` and the name.
#define VELLANT_LATE_ENTRY(table, prefix, ret, name, params)                                       \
    {#prefix #name, late::checked<decltype(&prefix##name)>(&table.name)},
