#pragma once
// The store's file on the disk and the other programs on it. SQLite names the
// log (-wal) and its index (-shm) after the path, not after the file, so a
// program left on a store that was moved or replaced under it (a backup put
// back by hand) logs its pages where a program started on the file now at
// the path looks for its own; and a log that a killed program left is read
// into whatever file stands at the path at the next start. This keeps every
// log with the file it was written for: the start looks at who holds the
// files before SQLite opens them, the program notes in the ledger which
// file, log and index it opened, and a program that finds its file gone
// leaves a log alone unless every frame in it is of its file.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/files.hpp"

namespace temdix::store {

// Where SQLite's unix files keep their locks and the index its header; the
// same in every SQLite 3 (a test holds them to the library in use).
namespace layout {
// The index's writer byte, and the byte every connection attached to the
// index holds shared for as long as it is attached (the first to attach
// holds it alone only while it empties the index, to be built afresh).
inline constexpr off_t INDEX_WRITER_BYTE = 120;
inline constexpr off_t INDEX_ATTACHED_BYTE = 128;
// The bytes of the store file on which the readers hold their lock; a
// connection on a store in WAL mode holds it for as long as it is open.
inline constexpr off_t STORE_SHARED_FIRST = 0x40000002;
inline constexpr off_t STORE_SHARED_BYTES = 510;
// The index begins with two copies of its header; SQLite writes the second
// copy first and the first copy last, so two equal copies are a header no
// writer is in the middle of. In each, the count of valid frames in the log
// (native order) at 16 and the log's two salts, as the log's own header
// holds them, at 32.
inline constexpr std::size_t INDEX_HEADER = 48;
inline constexpr std::size_t HEADER_FRAMES_AT = 16;
inline constexpr std::size_t HEADER_SALTS_AT = 32;
}  // namespace layout

// What the ledger calls a store file open in a program, and the word of a
// program that found its file gone while another was still attached to the
// log. The store itself puts right what a killed holder of either left, when
// it opens, as only it knows which file an entry still names.
inline constexpr std::string_view NOTE_KIND = "store";
inline constexpr std::string_view LOG_NOTE_KIND = "storelog";

// A file as the system names it while it is mounted: device and inode.
// Device numbers are handed out anew at each mount, so this is for looks
// within one run; what outlives the run names a file by what its disk keeps.
struct FileId {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> identity(const char* file);

// What the log holds as its index says it: how many frames are valid, and
// the salts every valid frame carries. A log begun afresh takes new salts.
struct LogState {
    std::uint32_t frames = 0;
    unsigned char salts[8] = {};
    bool operator==(const LogState&) const = default;
};

// The store file the connection has open, from before SQLite opens it until
// after SQLite has let go of it.
class StoreFile {
public:
    // Resolves the path's links once (SQLite opens that name and names its
    // journals after it), makes the file private, and before SQLite opens
    // it: sets aside the very log and index a program no longer running had
    // open beside another file than the one now at the path (refused with
    // db::FOREIGN_LOG where that cannot be done or decided), and waits while
    // a program still on another file holds the log and index at the path
    // (refused after the store's busy wait with db::STALE_LOG). Fails as
    // DbError.
    explicit StoreFile(const std::filesystem::path& path);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // The resolved name, for SQLite and every look at the path.
    const std::filesystem::path& name() const { return name_; }
    // One system call: whether the file at the path is still the one opened.
    bool moved() const;

    // SQLite has opened the file, its log and its index, and has written
    // nothing yet: they are held by descriptors of their own, what the log
    // holds is taken as this program's, and the ledger notes the three as
    // they are now, on the disk before the first write.
    void opened();
    // This program committed into the log: what it holds now is its own.
    void logged();

    // A file gone from the path; asked before the connection closes. With
    // the index's writer byte held (nobody adds to the log meanwhile), the
    // log is left alone while another connection is attached (with word in
    // the ledger, where every frame in it is this program's, for a program
    // on the same file that leaves after it) and whenever it holds frames of
    // whose file nothing tells: written neither by this program nor by one
    // on the same file that left word, nor noted only by programs on this
    // same file. Otherwise it is copied into the file opened, wherever that
    // went, and is to be emptied once closed. Where the system cannot say
    // whether another connection is attached (undecided), this program's
    // note stays in the ledger for the next start to decide.
    struct Leaving {
        bool alone = false, ours = false, copy_failed = false, undecided = false;
    };
    Leaving leave(sqlite3* conn) noexcept;
    // After the connection's close (closed false: a statement still keeps
    // it): empties the log in place where leave found it alone and its own,
    // and lets go of the bytes leave held.
    void left(const Leaving& leaving, bool closed) noexcept;

    // SQLite has let go of the file: the descriptors close (closing one
    // drops every lock this process holds on its file, SQLite's included,
    // so never before) and the ledger's note goes, unless leave could not
    // decide.
    void release() noexcept;

private:
    struct Journal {
        std::string name;
        int fd = -1;
        FileId id;
        // Whether the file with the name is still this one.
        bool at_path() const;
    };
    // What the index says now; none without a whole, settled header.
    std::optional<LogState> log_state() const;
    // Whether a program on this same file, finding it gone before this one,
    // left word that the log in this state held only its frames.
    bool said_to_be_this_files(const LogState& state) const noexcept;
    // Whether the ledger notes, besides this program, a program on this same
    // file at this path, and no program on another file at it.
    bool noted_only_on_this_file() const noexcept;

    std::filesystem::path name_;
    std::optional<FileId> id_;
    // The store's note text, of the file as its disk keeps it, from before
    // the opening.
    std::string mark_;
    Journal log_, index_;
    // Descriptors of the looks before the opening, kept until the release:
    // closing one would drop the locks of any other connection of this
    // process on the same file.
    std::vector<int> looked_;
    std::optional<LogState> own_log_;
    std::optional<files::Note> note_;
    bool keep_note_ = false;
};

}  // namespace temdix::store
