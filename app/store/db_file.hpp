#pragma once
// The store's file on the disk and the other programs on it. SQLite names the
// log (-wal) and its index (-shm) after the path, not after the file, so a
// program left on a store that was moved or replaced under it (a backup put
// back by hand) logs its pages where a program started on the file now at
// the path looks for its own; and a log that a killed program left is read
// into whatever file stands at the path at the next start. This keeps every
// log with the file it was written for: the start looks at who holds the
// files before SQLite opens them, the program notes in the ledger which file
// it opened, and a program that finds its file gone leaves a log alone
// unless every frame in it is its own.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
// The index begins with two copies of its header, the second written after
// the first; in each, the count of valid frames in the log (native order) at
// 16 and the log's two salts, as the log's own header holds them, at 32.
inline constexpr std::size_t INDEX_HEADER = 48;
inline constexpr std::size_t HEADER_FRAMES_AT = 16;
inline constexpr std::size_t HEADER_SALTS_AT = 32;
}  // namespace layout

// A file as the system names it: device and inode.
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
    // it: puts aside the log and index a killed program left for another
    // file than the one at the path, waits while a program still on another
    // file holds the log and index at the path (refused after the store's
    // busy wait with db::STALE_LOG), and notes in the ledger which file this
    // is. Fails as DbError.
    explicit StoreFile(const std::filesystem::path& path);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // The resolved name, for SQLite and every look at the path.
    const std::filesystem::path& name() const { return name_; }
    // One system call: whether the file at the path is still the one opened.
    bool moved() const;

    // SQLite has opened the file: its log and index are held by descriptors
    // of their own, and what the log holds is taken as this program's.
    void opened();
    // This program committed into the log: what it holds now is its own.
    void logged();

    // A file gone from the path; asked before the connection closes. With
    // the index's writer byte held (nobody adds to the log meanwhile), the
    // log is left alone while another connection is attached (with word in
    // the ledger, where every frame in it is this program's, for a program
    // on the same file that leaves after it) and whenever it holds frames
    // neither this program nor such a one wrote; otherwise it is copied into
    // the file opened, wherever that went, and is to be emptied once closed.
    struct Leaving {
        bool alone = false, ours = false, copied = true;
    };
    Leaving leave(sqlite3* conn) noexcept;
    // After the connection's close (closed false: a statement still keeps
    // it): empties the log in place where leave found it alone and its own,
    // and lets go of the bytes leave held.
    void left(const Leaving& leaving, bool closed) noexcept;

    // SQLite has let go of the file: the descriptors close (closing one
    // drops every lock this process holds on its file, SQLite's included,
    // so never before) and the ledger's note goes.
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

    std::filesystem::path name_;
    std::optional<FileId> id_;
    Journal log_, index_;
    // Descriptors of the looks before the opening, kept until the release:
    // closing one would drop the locks of any other connection of this
    // process on the same file.
    std::vector<int> looked_;
    std::optional<LogState> own_log_;
    std::optional<files::Note> note_;
};

}  // namespace temdix::store
