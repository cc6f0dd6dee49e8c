#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/ledger.hpp"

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

// Takes the rights of group and others from p itself where it has any; a link
// is neither followed nor changed. What cannot be changed is written to the
// log and left as it is.
void make_private(const std::filesystem::path& p);

// Takes every right of group and others from dir and from every folder and
// file below it, and hands each entry below it to also, where given, as walk
// would (every folder is entered). Links are neither followed nor changed.
// What cannot be read or changed is written to the log and left as it is;
// nothing fails.
void make_private_tree(const std::filesystem::path& dir,
                       const std::function<void(const std::filesystem::path& entry, std::filesystem::file_type own)>&
                           also = {});

// The bytes of a file that the user chose (in an open dialog), which may be
// anything: followed where it is a link, it must lead to a regular file of at
// most cap bytes. A FIFO, a device or a folder is refused without waiting for
// a writer and without reading, as is a file that is or grows larger than cap;
// each failure is a ValueError whose sentence tells which.
std::string read_chosen(const std::filesystem::path& file, std::size_t cap);

// Marks a file that is still empty so that its blocks are written in place
// where the file system would otherwise copy them to new room (btrfs): an
// overwrite of it, or of a page of it mapped into memory, then needs no new
// room on a full disk. The mark takes only on an empty file; a file system
// without copy-on-write refuses it, which changes nothing.
void write_in_place(int fd);
// Whether an overwrite of the open file may need new room: on btrfs, unless
// write_in_place marked it while it was empty.
bool copied_on_write(int fd);

// The name a file is written under before it becomes visible: "." + its name
// + "." + 16 random hex digits + ".part", beside it in the same folder. No
// listing of finished files (photos, backups) ever takes such a name for one.
std::filesystem::path temp_beside(const std::filesystem::path& dest);

// The kinds of the ledger's entries of a PendingFile and of a WorkFolder;
// the text of either is the absolute path of its temporary or folder. The
// second kind of each is for a name in a folder that is a mount point (on
// another file system than its parent) when noted: while its disk is away,
// the empty folder left on the parent's file system is no sign that the name
// is gone. Builds before knew only the first kind, which they still note.
inline constexpr std::string_view WRITE_NOTE = "write";
inline constexpr std::string_view WORK_NOTE = "work";
inline constexpr std::string_view MOUNTED_WRITE_NOTE = "mountedwrite";
inline constexpr std::string_view MOUNTED_WORK_NOTE = "mountedwork";

// What killed work left that the ledger's entries name, wherever it was:
// for each entry that no living holder has, the temporary of a PendingFile
// with the journals SQLite kept beside it, or a WorkFolder with everything in
// it, as take_abandoned's mend for each of the four kinds above. Only a name
// of the form temp_beside or WorkFolder makes is ever removed, and only while
// nobody holds it. An entry stays while the folder its name is in cannot be
// reached or read (a disk not plugged in), or, noted in a mount point, is on
// its parent's file system, or the removal fails; it goes once the name is
// gone from a folder that is there.
std::vector<Mend> abandoned_writes();
// take_abandoned for abandoned_writes.
void remove_abandoned_writes();

// Who may read a written file besides its owner. The shop's data stays
// its own (mode 0600); a document the user hands on (a PDF) gets the mode of
// any file they save themselves, 0666 less their umask (0644 under 022, 0600
// under 077), read from the process's status and 022 where that cannot be
// read.
enum class Readers { Owner, Everyone };

// A file that appears under its name whole or not at all, the one way the
// program writes a file whole. The temporary beside it is created empty and
// private under a name no other writer shares; it is filled through write(),
// or by whoever opens path() (SQLite, say). commit() puts it on the disk and
// renames it into place, then puts the folder's new entry on the disk too;
// without a commit the temporary and the journals SQLite keeps beside it go,
// and whatever held the name before stays as it was. It is noted in the
// ledger from before its temporary exists until after the temporary has its
// name or is gone; where the ledger cannot take a note, the write goes ahead
// unnoted, since its own disk may well have room, and says so to the log,
// which on a full data disk cannot keep it either. While
// it lives the sweeps pass it over: the start's, as its entry is held, and a
// sweep by names, as its entry names it (its temporary exists only once its
// entry does) and as it holds the temporary's lock once it has taken it. An
// unnoted write has only the lock: a sweep by names of its folder that comes
// between the temporary's making and its lock takes it, and the commit then
// fails; killed, it leaves its temporary to the next sweep by names of its
// folder (the next PDF or backup written there), or for good in a folder no
// sweep lists.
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
    std::optional<Note> note_;
    int fd_ = -1;
};

// Small contents already in memory written as a PendingFile: dest holds bytes
// whole, or what it held before. Fails as filesystem_error.
void write_whole(const std::filesystem::path& dest, std::string_view bytes,
                 Readers readers = Readers::Owner);

// A folder for work under way, its owner's alone, in dir under the name "."
// + name + "." + 16 random hex digits + ".work". It goes with everything in it
// when the object ends; should the program be killed first, the next start
// takes it (remove_abandoned_writes): it is noted in the ledger as a
// PendingFile is, and goes ahead unnoted where the ledger cannot take it.
// While it lives, the sweeps pass it over.
class WorkFolder {
public:
    WorkFolder(const std::filesystem::path& dir, std::string_view name);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<Note> note_;
    int fd_ = -1;
};

// A sweep by names, for what builds before the ledger left: whether name has
// the form of a temporary of temp_beside, of a journal SQLite keeps beside
// one, or of a WorkFolder.
bool leftover_name(std::string_view name);
// Removes each of found that has such a name, unless the ledger names it (a
// write noted there is the ledger's to put right, living or not) or a living
// program holds it. found is what listings made before the call gave: a write
// of this build notes itself before its temporary exists, so the ledger read
// here names every one of them. Other names are never touched.
void remove_unnoted(const std::vector<std::filesystem::path>& found);
// remove_unnoted for what dir (not below it) holds; a missing dir is no error.
void remove_abandoned(const std::filesystem::path& dir);

}  // namespace temdix::files
