#pragma once
// The ledger of work under way: one folder where every whole-file write
// (files::PendingFile) notes the name of its temporary while it lives, and
// where other work that a kill must not leave half done notes itself (a work
// folder, a photo's files between taking their names and their row's commit).
// An entry is a small file of its own, made exclusively and held under a lock
// until the work is done, then removed; a killed program's entries stay, no
// longer held. The next start lists this one folder instead of every folder
// the program writes into, so what it reads grows with what killed work
// left, never with the files the shop has.
//
// The ledger lies on the data disk, and the work it notes often does not (a
// backup on a USB disk, a PDF in the documents folder). So that a data disk
// with no room for a new entry does not stop that work, the ledger keeps a
// small reserve of entries made ahead while there was room, each with room
// for any note and filled in place: taking one needs no new block and no new
// name. That asks of the file system that an overwrite in place take no new
// room, as ext4, xfs and tmpfs do; btrfs copies a block on write unless the
// file was marked, while still empty, to be written in place, as each
// reserve entry is. That holds where the disk compresses, but not after a
// snapshot of the subvolume that holds the ledger: the entries' blocks are
// then shared with the snapshot, so their next overwrite needs new room and
// on a full disk fails as a new entry would. Work that finds neither room
// nor a free reserve entry is not noted.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace temdix::files {

// app/core knows no folders of the program: the start names the ledger once,
// before the first write, for the whole process. Without one (the default,
// and in a program that never names it) nothing is noted.
void keep_ledger(std::filesystem::path folder);
std::filesystem::path ledger();

// One entry of the ledger, held while the object lives; kind is a short word
// of lower-case letters that names what text stands for. Every kind the
// program notes is listed in one table (app/backups/leftovers.cpp), with
// what puts right the work of a killed holder where the start's sweep of the
// ledger does; a photo's is put right once the store has opened
// (leftovers::remove_unkept_photos), and the store's own by the store as it
// opens (app/store/db_file.cpp). Made before the work
// it notes begins: a new entry where the ledger's disk has room, else one of
// the reserve. Where neither can be had it fails as filesystem_error naming
// the ledger's folder (on the data disk, not the disk of the work), and the
// caller decides whether its work goes ahead unnoted.
class Note {
public:
    Note(std::string_view kind, std::string_view text);
    ~Note();
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

    // The entry's text and its name on the disk, so that the note outlives a
    // power cut and not only a kill; fails as filesystem_error.
    void sync();
    // The work is done: the entry goes now (a reserve entry is emptied in
    // place and waits for the next note).
    void release();
    // The entry outlives its holder: it stays, no longer held, as a killed
    // holder's would, for whoever takes the abandoned entries of its kind.
    void leave_behind();

private:
    std::filesystem::path entry_;
    int fd_ = -1;
    // Bytes written into a reserve entry; 0 for an entry of its own.
    std::size_t in_reserve_ = 0;
};

// Hands the text of every entry of kind that no living holder has (its
// program was killed) to mend, which puts right what the work left; the
// entry goes once mend answers true, and stays for a later start when it
// answers false. An entry's text is outside input: mend trusts nothing in it.
// A missing ledger is no error.
void take_abandoned(std::string_view kind, const std::function<bool(std::string_view text)>& mend);

// One kind's mend, as take_abandoned takes it.
struct Mend {
    std::string_view kind;
    std::function<bool(std::string_view text)> mend;
};
// take_abandoned for every kind of mends, in one listing of the ledger.
void take_abandoned(const std::vector<Mend>& mends);
// The start's pass: take_abandoned for every kind of mends, then
// refill_reserve, all from one listing of the ledger.
void take_abandoned_and_refill(const std::vector<Mend>& mends);

// The texts of every entry of kind, held or not: for a sweep by names, which
// leaves what the ledger knows of to the ledger. Whatever the holder had
// finished writing before the call is in the answer.
std::vector<std::string> noted(std::string_view kind);
// The same for several kinds, in one listing of the ledger.
std::vector<std::string> noted(const std::vector<std::string_view>& kinds);

// Makes the reserve whole again where the ledger's disk has room, and no
// larger than its size: starts at once may each have made it whole. Run at
// the start, after the killed work's entries have been taken. What fails is
// logged: the reserve is then made at a later start.
void refill_reserve();

}  // namespace temdix::files
