#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The shop's own files (the store, its journals, the log, the backups) hold
// its customers; no other local user may read them.
namespace temdix::files {

// Takes every right away from group and others; a missing file stays missing
// and a file that cannot be changed stays as it is.
void restrict_to_owner(const std::filesystem::path& file);

// As restrict_to_owner, and a missing file is created empty with mode 0600,
// so it never exists with wider rights. Failures are left to whoever opens
// the file next.
void create_private(const std::filesystem::path& file);

// Creates the folder with its missing parents, the folder itself with mode
// 0700; an existing folder is left as it is. Fails as create_directories does.
std::filesystem::path private_directory(const std::filesystem::path& dir);

// Calls visit for every entry below top (top itself not), with the entry's
// own type: a link is a link, never what it leads to. A folder is entered
// when visit answers true for it, after the folder that holds it has been
// listed whole. A folder that goes away while the walk is under way (another
// program removed it) is passed over and the walk goes on; one that cannot be
// read is written to the log and passed over too. Each folder is listed once.
void walk(const std::filesystem::path& top,
          const std::function<bool(const std::filesystem::path& entry, std::filesystem::file_type own)>& visit);

// Takes every right of group and others from dir and from every folder and
// file below it. Links are neither followed nor changed. What cannot be read
// or changed is written to the log and left as it is; nothing fails.
void make_private_tree(const std::filesystem::path& dir);

// The bytes of a file that the user chose (in an open dialog), which may be
// anything: followed where it is a link, it must lead to a regular file of at
// most cap bytes. A FIFO, a device or a folder is refused without waiting for
// a writer and without reading, as is a file that is or grows larger than cap;
// each failure is a ValueError whose sentence tells which.
std::string read_chosen(const std::filesystem::path& file, std::size_t cap);

// The name a file is written under before it becomes visible: "." + its name
// + "." + 16 random hex digits + ".part", beside it in the same folder. No
// listing of finished files (photos, backups) ever takes such a name for one.
std::filesystem::path temp_beside(const std::filesystem::path& dest);

// The ledger of work under way: one folder where every PendingFile notes the
// name of its temporary while it lives, and where other work that a kill
// must not leave half done notes itself (a photo's files between taking their
// names and their row's commit). An entry is a small file of its own, made
// exclusively and held under a lock until the work is done, then removed; a
// killed program's entries stay, no longer held. The next start lists this
// one folder instead of every folder the program writes into, so what it
// reads grows with what killed work left, never with the files the shop has.
//
// app/core knows no folders of the program: the start names the ledger once,
// before the first write, for the whole process (keep_ledger). Without one
// (the default, and in a program that never names it) nothing is noted.
void keep_ledger(std::filesystem::path folder);
std::filesystem::path ledger();

// One entry of the ledger, held while the object lives; kind is a short word
// of lower-case letters that names what text stands for. Made before the work
// it notes begins; fails as filesystem_error where the ledger cannot take it.
class Note {
public:
    Note(std::string_view kind, std::string_view text);
    ~Note();
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

    // The work is done: the entry goes now.
    void release();
    // The entry's text and its name in the ledger on the disk, for a note
    // that must outlive a power cut.
    void sync();

private:
    std::filesystem::path entry_;
    int fd_ = -1;
};

// Hands the text of every entry of kind that no living holder has (its
// program was killed) to mend, which puts right what the work left; the
// entry goes once mend answers true, and stays for a later start when it
// answers false. An entry's text is outside input: mend trusts nothing in it.
// A missing ledger is no error.
void take_abandoned(std::string_view kind, const std::function<bool(std::string_view text)>& mend);

// Removes the temporary of every PendingFile whose entry no living one holds,
// with the journals SQLite kept beside it: what killed writes left, wherever
// they wrote. Only a name of the form temp_beside makes is ever removed, and
// only while nobody holds it.
void remove_abandoned_writes();

// Who may read a written file besides its owner. The shop's data stays
// its own; a document the user hands on (a PDF) is readable like any file
// they save themselves.
enum class Readers { Owner, Everyone };

// A file that appears under its name whole or not at all, the one way the
// program writes a file whole. The temporary beside it is created empty and
// private under a name no other writer shares; it is filled through write(),
// or by whoever opens path() (SQLite, say). commit() puts it on the disk and
// renames it into place, then puts the folder's new entry on the disk too;
// without a commit the temporary and the journals SQLite keeps beside it go,
// and whatever held the name before stays as it was. It is noted in the
// ledger from before its temporary exists until after the temporary has its
// name or is gone. While it lives, the sweeps pass it over.
class PendingFile {
public:
    explicit PendingFile(std::filesystem::path dest, Readers readers = Readers::Owner);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::filesystem::path& path() const { return temp_; }
    // Appends to the temporary.
    void write(std::string_view bytes);
    // Sends what has been written so far on its way to the disk, after
    // waiting for the round before: a long write never leaves so much
    // unwritten that a small sync of another file queues behind it.
    void write_back();
    // Replaces whatever has the name.
    void commit();
    // As commit, where nothing has the name yet; when something has, the
    // temporary goes and the answer is false.
    bool commit_new();

private:
    // The rights, the bytes on the disk, then the name: by rename, or by a
    // link that never replaces.
    bool finish(bool replace);

    std::filesystem::path dest_, temp_;
    Readers readers_;
    Note note_;
    int fd_ = -1;
};

// Small contents already in memory written as a PendingFile: dest holds bytes
// whole, or what it held before. Fails as filesystem_error.
void write_whole(const std::filesystem::path& dest, std::string_view bytes,
                 Readers readers = Readers::Owner);

// A folder for work under way, its owner's alone, in dir under the name "."
// + name + "." + 16 random hex digits + ".work". It goes with everything in it
// when the object ends; should the program be killed first, remove_abandoned
// takes it at a later start. While it lives, remove_abandoned passes it over.
class WorkFolder {
public:
    WorkFolder(const std::filesystem::path& dir, std::string_view name);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes from dir (not below it) every temporary of a PendingFile that no
// living one holds any more, with its journals, and every WorkFolder no living
// one holds: what a killed or failed write left behind, the ledger's entry
// or not. Only those names are ever touched; a missing dir is no error.
void remove_abandoned(const std::filesystem::path& dir);
// The same in dir and in every folder below it (walk).
void remove_abandoned_tree(const std::filesystem::path& dir);

}  // namespace temdix::files
