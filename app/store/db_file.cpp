#include "app/store/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/core/log.hpp"
#include "app/store/db.hpp"

namespace temdix::store {
namespace fs = std::filesystem;
using namespace layout;

namespace {

using Clock = std::chrono::steady_clock;

// What the ledger calls a store file open in a program.
constexpr std::string_view NOTE_KIND = "store";

// A file as it was made: its identity and the moment of its birth, which a
// file made later under a freed inode does not share. Where the file system
// keeps no birth, the identity alone.
struct Birth {
    FileId id;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const Birth&) const = default;
};

std::optional<Birth> birth_of(const char* file) {
    struct statx st {};
    if (::statx(AT_FDCWD, file, AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0)
        return std::nullopt;
    Birth born{{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino}};
    if (st.stx_mask & STATX_BTIME) {
        born.seconds = st.stx_btime.tv_sec;
        born.nanoseconds = st.stx_btime.tv_nsec;
    }
    return born;
}

// "device inode seconds nanoseconds name", the numbers in decimal.
std::string note_text(const Birth& born, const std::string& name) {
    return std::to_string(born.id.device) + " " + std::to_string(born.id.inode) + " " +
           std::to_string(born.seconds) + " " + std::to_string(born.nanoseconds) + " " + name;
}

// A note's text is what a killed program left: anything else names nothing.
std::optional<std::pair<Birth, std::string>> parse_note(std::string_view text) {
    Birth born;
    const auto number = [&](auto& into) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
        if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
        return true;
    };
    if (!number(born.id.device) || !number(born.id.inode) || !number(born.seconds) ||
        !number(born.nanoseconds) || !text.starts_with('/'))
        return std::nullopt;
    return std::pair{born, std::string(text)};
}

// What the ledger calls the word of a program that found its file gone while
// another program was still attached to the log: the log at the path, in the
// state named, held only frames of that file. The one that leaves last, the
// other having written into the log after its own last save, reads it
// there, empties the log and need not leave it to the file put there.
constexpr std::string_view LOG_NOTE_KIND = "storelog";

// "frames salts name": the frame count in decimal, the salts in hex.
std::string log_note_text(const LogState& state, const std::string& name) {
    return std::to_string(state.frames) + " " +
           codec::hex(std::string_view(reinterpret_cast<const char*>(state.salts), sizeof state.salts)) +
           " " + name;
}

// Opened only to be asked about its locks; nothing waits on a FIFO.
int open_to_look(const std::string& name) {
    return ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Whether another process holds a lock on any of count bytes from at, as
// SQLite asks it; this process's own locks, SQLite's included, are not seen.
// Where the system cannot say, the bytes count as held.
bool others_hold(int fd, off_t at, off_t count = 1) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = at;
    f.l_len = count;
    return ::fcntl(fd, F_GETLK, &f) != 0 || f.l_type != F_UNLCK;
}

// A lock of one byte held by the open file rather than by the process, so
// SQLite's own locks in this process stand in its way as another program's
// do. type F_UNLCK lets it go.
bool lock_byte(int fd, off_t at, short type) {
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = at;
    f.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &f) == 0;
}

// Whether another program is attached to the index beside the store file
// named. The descriptor asked goes into keep, to be closed with the store's
// own: closing it now would drop the locks of any other connection of this
// process on the same index.
bool others_attached(const std::string& store, std::vector<int>& keep) {
    const int fd = open_to_look(store + "-shm");
    if (fd < 0) return false;
    keep.push_back(fd);
    return others_hold(fd, INDEX_ATTACHED_BYTE);
}

// The words left about logs nobody is attached to any more have served.
void forget_words_on_logs_left(std::vector<int>& keep) {
    files::take_abandoned(LOG_NOTE_KIND, [&](std::string_view text) {
        const std::size_t name_at = text.find(' ', text.find(' ') + 1);
        return name_at == std::string_view::npos ||
               !others_attached(std::string(text.substr(name_at + 1)), keep);
    });
}

// A killed program's log and index beside a file that is not the one it had
// open (put there since, or none at all) would be read into that file by the
// next opening: they are renamed, kept for whoever wants them, and logged.
// Where anybody is attached to the index, it is that program's by now, and
// stays.
void put_aside_journals_of_other_files(std::vector<int>& keep) {
    files::take_abandoned(NOTE_KIND, [&](std::string_view text) {
        const auto note = parse_note(text);
        if (!note) return true;
        const auto& [was, name] = *note;
        if (birth_of(name.c_str()) == was) return true;  // its own: SQLite reads it back in
        if (others_attached(name, keep)) return true;
        const std::string index = name + "-shm";
        const std::string aside = ".odlozeno-" + codec::hex(crypto::random_bytes(4));
        for (const std::string& journal : {name + "-wal", index}) {
            if (::access(journal.c_str(), F_OK) != 0) continue;
            if (::rename(journal.c_str(), (journal + aside).c_str()) == 0)
                log::warning("Záznam změn " + journal +
                             " patří jinému souboru databáze, než jaký teď stojí na jeho místě "
                             "(program, který ho psal, skončil nečekaně); je odložen jako " +
                             journal + aside + ".");
            else
                log::error("Záznam změn " + journal + " jiného souboru databáze nelze odložit: " +
                           std::strerror(errno));
        }
        return true;
    });
}

}  // namespace

std::optional<FileId> identity(const char* file) {
    struct stat st {};
    if (::stat(file, &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool StoreFile::Journal::at_path() const { return fd >= 0 && identity(name.c_str()) == id; }

StoreFile::StoreFile(const fs::path& path) {
    // SQLite gives its journals the mode of the store file, so the store must
    // be private before the first journal appears.
    files::create_private(path);
    // SQLite follows the links of the path itself once, as it opens the
    // file; so does every look of ours, on the same name.
    std::error_code unresolved;
    name_ = fs::canonical(path, unresolved);
    if (unresolved) name_ = path;
    const std::string name = name_.string();
    // Journals an earlier run left behind keep their mode unless told.
    for (const char* journal : {"-wal", "-shm", "-journal"}) files::restrict_to_owner(name + journal);
    put_aside_journals_of_other_files(looked_);
    forget_words_on_logs_left(looked_);
    // Before SQLite opens the file, the program itself has nothing of it
    // open, so the locks asked are other programs', each held for a file of
    // their own (no lock table, no device numbers). A program attached to
    // the index while nobody holds the file at the path (every program on a
    // file holds it while open) is on another file, whatever its log holds:
    // it is left to its close, which empties the log, for as long as the
    // store waits for a busy file.
    const int index = open_to_look(name + "-shm");
    const int store = index >= 0 ? open_to_look(name) : -1;
    for (const int fd : {index, store})
        if (fd >= 0) looked_.push_back(fd);
    const auto other_file = [&] {
        return index >= 0 && store >= 0 && others_hold(index, INDEX_ATTACHED_BYTE) &&
               !others_hold(store, STORE_SHARED_FIRST, STORE_SHARED_BYTES);
    };
    for (const auto until = Clock::now() + config::STORE_BUSY_WAIT; other_file();) {
        if (Clock::now() >= until) {
            log::error("Záznam změn u souboru databáze " + name +
                       " patří jinému souboru, který ještě používá jiný program.");
            release();
            throw DbError(db::STALE_LOG, "the log at the path is another file's");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Before the first commit, which the store checks against it.
    id_ = identity(name.c_str());
    // On the disk before SQLite writes a page for this file: a power cut
    // must not leave the log without it.
    if (const auto born = birth_of(name.c_str())) {
        try {
            note_.emplace(NOTE_KIND, note_text(*born, name));
            note_->sync();
        } catch (const std::exception& e) {
            note_.reset();
            log::warning(std::string("Otevřený soubor databáze nelze zapsat mezi rozdělanou práci: ") +
                         e.what());
        }
    }
}

StoreFile::~StoreFile() { release(); }

bool StoreFile::moved() const { return !id_ || identity(name_.c_str()) != id_; }

std::optional<LogState> StoreFile::log_state() const {
    unsigned char header[2 * INDEX_HEADER];
    if (index_.fd < 0 ||
        ::pread(index_.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, header + INDEX_HEADER, INDEX_HEADER) != 0)
        return std::nullopt;
    LogState state;
    std::memcpy(&state.frames, header + HEADER_FRAMES_AT, sizeof state.frames);
    std::memcpy(state.salts, header + HEADER_SALTS_AT, sizeof state.salts);
    return state;
}

void StoreFile::opened() {
    // SQLite keeps the log and its index open as long as the connection, so
    // these are its files for its whole life.
    for (Journal* journal : {&log_, &index_}) {
        journal->name = name_.string() + (journal == &log_ ? "-wal" : "-shm");
        journal->fd = ::open(journal->name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (journal->fd >= 0 && ::fstat(journal->fd, &st) == 0)
            journal->id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    // What the log held at the opening is this file's: it was at its path.
    own_log_ = log_state();
}

void StoreFile::logged() { own_log_ = log_state(); }

StoreFile::Leaving StoreFile::leave(sqlite3* conn) noexcept {
    Leaving leaving;
    // Without a descriptor of the index nothing tells, and nothing is touched.
    const int index = index_.fd;
    if (index < 0) return leaving;
    const bool writer = lock_byte(index, INDEX_WRITER_BYTE, F_WRLCK);
    leaving.alone = writer && !others_hold(index, INDEX_ATTACHED_BYTE) &&
                    lock_byte(index, INDEX_ATTACHED_BYTE, F_RDLCK);
    // Frames another program wrote since are the saves of the file now at the
    // path, to which SQLite in that program took the log for its own, unless
    // a program on this same file has said they are its.
    const std::optional<LogState> now = writer ? log_state() : std::nullopt;
    const bool own = now && now == own_log_;
    if (own && !leaving.alone) {
        try {
            files::Note word(LOG_NOTE_KIND, log_note_text(*now, name_.string()));
            word.leave_behind();
        } catch (const std::exception& e) {
            try {
                log::warning(std::string("Stav záznamu změn nelze zapsat mezi rozdělanou práci: ") +
                             e.what());
            } catch (...) {
            }
        }
    }
    leaving.ours = leaving.alone && now && (own || said_to_be_this_files(*now));
    if (leaving.ours) {
        int frames = -1, copied = -1;
        leaving.copied = sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) ==
                             SQLITE_OK &&
                         frames == copied;
    }
    return leaving;
}

bool StoreFile::said_to_be_this_files(const LogState& state) const noexcept {
    try {
        const std::string word = log_note_text(state, name_.string());
        for (const std::string& text : files::noted(LOG_NOTE_KIND))
            if (text == word) return true;
    } catch (...) {
        // Unread, the word counts as not given: the log stays at the path.
    }
    return false;
}

void StoreFile::left(const Leaving& leaving, bool closed) noexcept {
    const int index = index_.fd;
    if (index < 0) return;
    // With the connection's own locks gone, the attached byte held alone is
    // no connection attached, and none attaching until it is let go. The log
    // is emptied in place, never removed: a program that opened it a moment
    // earlier goes on writing into the file at the path. The index stays
    // too: whoever attaches to it next is its first user and builds it
    // afresh.
    if (closed && leaving.ours && lock_byte(index, INDEX_ATTACHED_BYTE, F_WRLCK) && log_.at_path() &&
        index_.at_path() && ::ftruncate(log_.fd, 0) == 0)
        ::fsync(log_.fd);
    // Let go of outright: a child process forked meanwhile shares the open
    // file, and with it these locks, until it starts its program.
    lock_byte(index, INDEX_ATTACHED_BYTE, F_UNLCK);
    lock_byte(index, INDEX_WRITER_BYTE, F_UNLCK);
}

void StoreFile::release() noexcept {
    for (Journal* journal : {&log_, &index_}) {
        if (journal->fd >= 0) ::close(journal->fd);
        journal->fd = -1;
    }
    for (const int fd : looked_) ::close(fd);
    looked_.clear();
    note_.reset();
}

}  // namespace temdix::store
