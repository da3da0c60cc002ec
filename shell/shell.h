// The application shell: entry and event loop, dialog controller, install flow and package
// discovery, with the process-wide state they share. Everything runs on the one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/bps.h"
#include "platform/dialog.h"
#include "platform/screen.h"
#include "shell/state.h"

struct ConfirmedPackage; // installer/installer.h
class InstallObserver;

// Process-wide state, defined in state.cpp; what the installer and the display use as well is
// in state.h.
extern std::string bar_file;               // path of the selected package (the first of several)
extern std::vector<std::string> bar_files; // every package picked, in list order
extern std::string msg;                    // result text of the last full run
extern int state;                          // pending action code of the current dialog event
extern std::vector<std::string> files;     // packages found, in walk order
extern char** items; // display names of the popup list, one per element of files
extern dialog_instance_t menu_dialog;
extern dialog_instance_t fileselect_dialog;
extern dialog_instance_t confirm_dialog;
extern dialog_instance_t password_dialog;
extern dialog_instance_t message_dialog;
extern dialog_instance_t history_dialog; // the history's popup list
extern dialog_instance_t cancel_dialog;  // the way out of a run under way: its "Cancel"
extern bool cancel_pressed;              // that "Cancel" was pressed during the run
// The exit request came while a run was under way: the run ended at once, and the loop ends
// once its frame is drawn, with no dialog opened meanwhile.
extern bool exit_pending;
// The packages the open confirmation names, and those the open password prompt is for: an
// answer installs what its dialog showed, whatever happened to bar_file meanwhile.
extern std::vector<std::string> confirm_packages;
extern std::vector<std::string> prompt_packages;
// The package files the last confirmation named, opened when it was built and held through the
// install that follows (the password prompt, "Try again"): what is sent is what was confirmed.
// Let go (and so closed) by the confirmation's or the prompt's Cancel, the outcome alert's OK, the
// next confirmation and the dialogs' closing at exit.
extern std::vector<std::shared_ptr<const ConfirmedPackage>> confirmed_files;

// Setting: the guide page opened from the menu.
extern std::string guide_url;

enum {
    ACTION_NONE = 0,
    ACTION_GUIDE = 1,
    ACTION_LIST_PACKAGES = 2,
    ACTION_CONFIRM_INSTALL = 3,
    ACTION_CLEAR_SELECTION = 4,
    ACTION_START_INSTALL = 5,
    ACTION_INSTALL_WITH_PASSWORD = 6,
    ACTION_PASSWORD_CANCELLED = 7,
    ACTION_RETRY_PASSWORD = 8,
    ACTION_SELECT_ALL = 9,
    ACTION_RETRY_INSTALL = 10,
    ACTION_SHOW_HISTORY = 11,
    ACTION_DELETE_INSTALLED = 12,
};

// Dialog controller.
void handle_dialog_response(bps_event_t* event);
void show_confirm();

// The alerts' own construction, for the confirmation and the outcome alert: creates an alert
// into *handle with the text, the large size when asked, and the buttons in order (enabled and
// visible; a null context for none), then shows it. A failing step is named on standard error
// (no line break) and leaves no dialog: it is destroyed and *handle cleared.
struct AlertButton {
    const char* label;
    const char* context;
};
void show_alert(dialog_instance_t* handle, const char* text, const AlertButton* buttons,
                size_t count, bool large, bool at_bottom = false);
// Writes message to standard error, destroys the dialog *handle holds and clears the handle.
void discard_dialog(dialog_instance_t* handle, const char* message);

// Install flow.
void start_install(bool with_password);
// What a run of the installer reports, shown on the status screen; its question whether to stop
// is answered from the run's "Cancel" (cancel_dialog) and the exit request.
InstallObserver& screen_observer();
void show_message(const char* text);

// Texts as the dialogs show them (visible_text.cpp).
// A package's name as the list and the summary show it: what follows the path's last "/".
std::string display_file(const std::string& path);
// A text from a package's path or manifest as the dialogs show it (list, confirmation, outcome,
// summary): on one line, every character visible. Control characters (NUL included) and those
// that turn the writing direction or break lines are written as escapes ("\n", "\t", "\0",
// "\x1b", "\u202E"), bytes that start no character as "\xNN"; a text longer than max_chars
// characters loses its middle to "\u2026", keeping both ends (".bar" stays).
std::string visible_text(const std::string& text, size_t max_chars = SIZE_MAX);

// The packages picked and their confirmed files (selection.cpp).
// The packages an install acts on: bar_files, or bar_file alone when nothing else was picked.
std::vector<std::string> picked_packages();
// Makes packages the ones an install acts on (bar_file their first).
void pick_packages(const std::vector<std::string>& packages);
// The open file of a package the last confirmation named (opened now, and held, for one it did
// not name).
const ConfirmedPackage& confirmed_file(const std::string& path);
// Closes the confirmed packages' files: nothing more is installed from them.
void release_confirmed_files();
// Opens the files of the packages a confirmation names, in place of those held before.
void hold_confirmed_files(const std::vector<std::string>& packages);

// "Try again" after a refused password: the prompt again for the package the refusal was about
// (or the one-attempt refusal).
void retry_password();
// "Try again" after a failure that trying again can help (no answer, a failed service): the
// same install again, from its login.
void retry_install();
// What an outcome alert adds after a result, in one table: the sentence that says what to do
// next (empty for a result that needs none), and whether "Try again" is offered: only where
// running the same install again can help, never after an answer that may have installed.
struct InstallResult;
struct OutcomeAdvice {
    std::string hint;
    bool retry = false;
};
OutcomeAdvice outcome_advice(const InstallResult& result);
std::string outcome_hint(const InstallResult& result);

// Package discovery: the file-tree walk's callback over "shared/". It looks at the path only; sb
// may be null for an entry the walk did not need to stat.
int ftwf(const char* fpath, const struct stat* sb, int typeflag);
// Walks "shared/" with ftwf, appending to files (which the caller empties first).
void walk_packages();

// The swipe-down menu into menu_dialog, unless one is open. One install flow at a time: while
// its list, confirmation, password prompt or outcome alert is open, no menu opens (a trace line
// says so), so nothing can change the package an open dialog will act on.
void open_menu();
// Destroys every dialog still open and clears its handle.
void close_open_dialogs();
// Releases items and the strings it holds; items is null afterwards.
void release_items();

// What a package's manifest says of it. ok is false when the file is not a package
// archive: not a zip whose central directory can be read, no META-INF/MANIFEST.MF, a
// manifest over 64 KiB, or one without a Package-Name.
struct PackageInfo {
    bool ok = false;
    std::string name, version, author, application;
    // The manifest lists its files' digests: check_package_digests can check the package.
    bool lists_digests = false;
    // It carries the author's and the signing authority's signature files. Only shown: nothing
    // here verifies a signature.
    bool signed_by_author = false;
};
PackageInfo read_package_info(const std::string& path);
// Why no package at all can be read here, once a read has found it out: "libzip is needed to read
// packages: " and the reason. Shown instead of "not a package archive"; empty otherwise.
std::string package_reader_missing();
// The manifests of the open list's packages are read ahead, between events, so that the
// confirmation finds them read. read_ahead forgets what was read and queues paths;
// read_ahead_step reads the next one queued (false when none is left); stop_read_ahead empties
// the queue and keeps what was read.
void read_ahead(const std::vector<std::string>& paths);
bool read_ahead_step();
void stop_read_ahead();
// read_package_info, answered from the read-ahead when the file at path is still the one read
// then (the same file, size, modification and change times).
PackageInfo package_info(const std::string& path);

// A package's files against the SHA-512 digests its manifest lists, read from the archive
// before anything is sent. DAMAGED names the first file at fault in problem: "damaged: PATH
// does not match the package's manifest", "... is missing from the package", or "... is not
// listed in the package's manifest" (a file outside META-INF/ without a digest). A manifest
// that lists no digests is NOT_CHECKED; a file that is not a package archive is UNREADABLE.
struct PackageCheck {
    enum Outcome { CHECKED, NOT_CHECKED, DAMAGED, UNREADABLE, STOPPED };
    Outcome outcome = UNREADABLE;
    std::string problem;
};
// progress hears the bytes checked of those to check after each read; should_stop, asked as
// often, ends the check with STOPPED when it answers true. Either may be empty.
struct CheckObserver {
    std::function<void(uint64_t done, uint64_t total)> progress;
    std::function<bool()> should_stop;
};
PackageCheck check_package_digests(const std::string& path, const CheckObserver& observer = {});
// The same for a confirmed package: its held-open file is read, the very bytes the upload will
// send, whatever is put at its path meanwhile.
PackageCheck check_package_digests(const ConfirmedPackage& package,
                                   const CheckObserver& observer = {});
// The check as the install flow makes it before a package goes: "Checking NAME... 45 %" in the
// status line with a Cancel of its own. What stops the package: "damaged: ..." in problem, or
// cancelled when the user pressed Cancel or the program must leave (nothing judged). A result
// is kept for a file that has not changed since, so a second attempt (after the password
// prompt, "Try again") does not read it again.
struct CheckVerdict {
    std::string problem;
    bool cancelled = false;
};
CheckVerdict check_before_sending(const ConfirmedPackage& package);

// The history of what became of each package: data/history (the folder made 0700 when missing;
// a link or a non-folder there is refused), the last 500 entries, oldest first.
struct HistoryEntry {
    int64_t time = 0; // seconds since 1970
    std::string file, name, version;
    uint64_t size = 0;
    std::string outcome; // "installed", "refused", "damaged", "not sent", ...
    std::string text;    // the service's words, shortened as the alerts shorten them
};
// Adds an entry; the file is replaced whole (written, synced, renamed), so it is never left
// half-written. False, with the reason on standard error, when it cannot be written.
bool record_history(const HistoryEntry& entry);
// The entries kept; lines that cannot be read are passed over.
std::vector<HistoryEntry> read_history();
// One entry as the history's list shows it: local time, file and version, outcome.
std::string history_line(const HistoryEntry& entry);
// Records a run's result for a confirmed package (its manifest's name and version, its size):
// "installed", "refused", "failed", "cancelled", "may or may not be installed", "not sent".
// A probe's logged_in or needs_password is no outcome and is not recorded. An installed
// package is noted for "Delete the installed files".
void record_result(const ConfirmedPackage& package, const InstallResult& result);
// A package the check stopped: "damaged, not sent", with the check's words.
void record_damaged(const ConfirmedPackage& package, const std::string& problem);
// "Delete the installed files". An install starts by forgetting the last one's files; a package
// is noted as installed when the service took it and the file at its path is still the one
// confirmed and sent (the held file's identity, size and modification time).
void forget_installed();
void note_installed(const ConfirmedPackage& package);
bool installed_files_to_delete();
// Deletes each installed file that is still the one sent (same file, size and modification
// time), forgets them all, and says what was deleted and what was not.
std::string delete_installed_files();
// The history's popup list, newest first, into history_dialog.
void show_history();
