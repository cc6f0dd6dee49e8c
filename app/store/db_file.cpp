#include "app/store/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// The word that begins this version's notes and words. One that begins
// with any other word starting with "v" is of a later version's form, which
// this one does not know, and is left to it; the earlier form begins with a
// digit.
constexpr std::string_view FORM = "v2";

// A file as its disk keeps it, which a remount, another order of mounts at
// boot or a device number handed out anew does not change: its inode and the
// moment of its birth, which a file made later under a freed inode does not
// share. Where the file system keeps no birth (ext4 made with 128-byte
// inodes, some FUSE disks), its inode and the id the file system gives
// itself: there a file made under the inode of a removed one is taken for
// it, so a backup copied in after the old file was removed, not renamed
// and kept, gets the log a killed program left beside the old one.
struct Mark {
    std::uint64_t inode = 0;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint64_t fsid = 0;
    bool operator==(const Mark&) const = default;
};

// Of an open file (at AT_EMPTY_PATH) or of a name, its last link not followed.
std::optional<Mark> mark_of(int fd, const char* name) {
    struct statx st {};
    const int flags = (fd == AT_FDCWD ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_STATX_SYNC_AS_STAT;
    if (::statx(fd, name, flags, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
    Mark mark{st.stx_ino};
    if (st.stx_mask & STATX_BTIME) {
        mark.seconds = st.stx_btime.tv_sec;
        mark.nanoseconds = st.stx_btime.tv_nsec;
        return mark;
    }
    struct statfs disk {};
    if ((fd == AT_FDCWD ? ::statfs(name, &disk) : ::fstatfs(fd, &disk)) != 0) return std::nullopt;
    std::uint32_t halves[2];
    std::memcpy(halves, &disk.f_fsid, sizeof halves);
    mark.fsid = std::uint64_t{halves[0]} << 32 | halves[1];
    return mark;
}

std::optional<Mark> mark_at(const std::string& name) { return mark_of(AT_FDCWD, name.c_str()); }

// "inode seconds nanoseconds fsid", in decimal; none is all zero, which no
// file is.
std::string mark_text(const std::optional<Mark>& mark) {
    const Mark m = mark.value_or(Mark{});
    return std::to_string(m.inode) + " " + std::to_string(m.seconds) + " " + std::to_string(m.nanoseconds) + " " +
           std::to_string(m.fsid);
}

// A store note as a start reads it: the store file, and the log and index
// as SQLite had opened them (none where unknown), at the path name.
struct Noted {
    Mark store;
    std::optional<Mark> log, index;
    // Notes of the earlier form, "device inode seconds nanoseconds name",
    // name the store alone, with the device it had then.
    std::optional<std::uint64_t> device;
    std::string name;
};

enum class Form { read, later, unread };

// Takes a decimal number and the space after it off the front of text.
template <typename Number>
bool read_number(std::string_view& text, Number& into) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

bool read_mark(std::string_view& text, Mark& into) {
    return read_number(text, into.inode) && read_number(text, into.seconds) &&
           read_number(text, into.nanoseconds) && read_number(text, into.fsid);
}

// A note's text is outside input: anything of no form this version knows
// names nothing; a form of a later version is told apart.
Form parse_note(std::string_view text, Noted& noted) {
    if (text.starts_with(std::string(FORM) + " ")) {
        text.remove_prefix(FORM.size() + 1);
        Mark log, index;
        if (!read_mark(text, noted.store) || !read_mark(text, log) || !read_mark(text, index) ||
            !text.starts_with('/'))
            return Form::unread;
        if (log != Mark{}) noted.log = log;
        if (index != Mark{}) noted.index = index;
    } else if (text.starts_with('v')) {
        return Form::later;
    } else {
        std::uint64_t device = 0;
        if (!read_number(text, device) || !read_number(text, noted.store.inode) ||
            !read_number(text, noted.store.seconds) || !read_number(text, noted.store.nanoseconds) ||
            !text.starts_with('/'))
            return Form::unread;
        noted.device = device;
    }
    noted.name = std::string(text);
    return Form::read;
}

// Whether the note names this same file as mark; an earlier note, by its
// inode and birth.
bool names_file(const Noted& noted, const Mark& mark) {
    if (!noted.device) return noted.store == mark;
    return noted.store.inode == mark.inode && noted.store.seconds == mark.seconds &&
           noted.store.nanoseconds == mark.nanoseconds;
}

// Whether the note names the file at the path. An earlier note without a
// birth named it by device and inode, as the build that wrote it did.
bool names_file_at(const Noted& noted, const std::string& name, const std::optional<Mark>& now) {
    if (!now) return false;
    if (!noted.device || noted.store.seconds != 0 || noted.store.nanoseconds != 0) return names_file(noted, *now);
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && st.st_dev == *noted.device && st.st_ino == noted.store.inode;
}

// The word of a program that found its file gone while another program was
// still attached to the log (LOG_NOTE_KIND): the log at the path, in the
// state named, held only frames of that file. The one that leaves last, the
// other having written into the log after its own last save, reads it
// there, empties the log and need not leave it to the file put there.

// "v2 frames salts name": the frame count in decimal, the salts in hex; the
// earlier form lacks the first word.
std::string log_note_text(const LogState& state, const std::string& name, bool earlier = false) {
    return (earlier ? "" : std::string(FORM) + " ") + std::to_string(state.frames) + " " +
           codec::hex(std::string_view(reinterpret_cast<const char*>(state.salts), sizeof state.salts)) +
           " " + name;
}

// Opened only to be asked about its locks; nothing waits on a FIFO.
int open_to_look(const std::string& name) {
    return ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// What a look at other programs' locks found; unknown where the system
// could not answer, which decides nothing.
enum class Look { free, held, unknown };

// Whether another process holds a lock on any of count bytes from at, as
// SQLite asks it; this process's own locks, SQLite's included, are not seen.
Look others_hold(int fd, off_t at, off_t count = 1) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = at;
    f.l_len = count;
    if (::fcntl(fd, F_GETLK, &f) != 0) return Look::unknown;
    return f.l_type == F_UNLCK ? Look::free : Look::held;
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
// named (free where there is no index). The descriptor asked goes into
// keep, to be closed with the store's own: closing it now would drop the
// locks of any other connection of this process on the same index.
Look others_attached(const std::string& store, std::vector<int>& keep) {
    const int fd = open_to_look(store + "-shm");
    if (fd < 0) return errno == ENOENT ? Look::free : Look::unknown;
    keep.push_back(fd);
    return others_hold(fd, INDEX_ATTACHED_BYTE);
}

// The words left about logs nobody is attached to any more have served;
// those of a later form wait for the version that reads them.
void forget_words_on_logs_left(std::vector<int>& keep) {
    files::take_abandoned(LOG_NOTE_KIND, [&](std::string_view text) {
        if (text.starts_with(std::string(FORM) + " ")) text.remove_prefix(FORM.size() + 1);
        else if (text.starts_with('v')) return false;
        // "frames salts name"
        for (int field = 0; field < 2; ++field) {
            const std::size_t space = text.find(' ');
            if (space == std::string_view::npos) return true;
            text.remove_prefix(space + 1);
        }
        return others_attached(std::string(text), keep) == Look::free;
    });
}

// Whether the file holds nothing (a log emptied after its frames went into
// their file holds no save of anybody's).
bool empty_file(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && st.st_size == 0;
}

// The log and index that a program no longer running (killed, or one that
// left deciding nothing) had open beside a file that is not the one now at
// the path would be read into that file by the next opening: they are
// renamed, kept for whoever wants them, and logged. Only those very files:
// a log and index that came with the file at the path (a copy of the whole
// folder) are its own, as is a log some program noted on that file. A note
// stays while anybody is attached to the index (a program on the old file
// still writing there, or one that took the log in) and where nobody could
// tell: it is decided at a start with nobody attached. A note naming another
// store (a copied folder's) is logged and dropped, and nothing is done by it.
// Answers false where a log that is to be set aside could be neither set
// aside nor decided on: the start is then refused, the note kept.
bool set_aside_logs_of_other_files(const std::string& name, std::vector<int>& keep) {
    const std::string log = name + "-wal", index = name + "-shm";
    const std::optional<Mark> store_now = mark_at(name);
    std::optional<Mark> log_now = mark_at(log), index_now = mark_at(index);
    // Notes of programs that opened the file at the path over this log,
    // living or not, make it that file's.
    bool log_of_file_at_path = false;
    try {
        for (const std::string& text : files::noted(NOTE_KIND)) {
            Noted noted;
            if (parse_note(text, noted) == Form::read && noted.name == name &&
                names_file_at(noted, name, store_now) && (!noted.log || noted.log == log_now))
                log_of_file_at_path = true;
        }
    } catch (const std::exception& e) {
        log::warning(std::string("Rozdělanou práci nelze přečíst: ") + e.what());
    }
    bool decided = true;
    files::take_abandoned(NOTE_KIND, [&](std::string_view text) {
        Noted noted;
        switch (parse_note(text, noted)) {
            case Form::later:
                log::warning("Mezi rozdělanou prací je záznam o souboru databáze v podobě, kterou tato verze "
                             "programu nezná; zůstává pro novější verzi.");
                return false;
            case Form::unread:
                log::warning("Záznam o souboru databáze mezi rozdělanou prací nelze přečíst; odstraňuje se.");
                return true;
            case Form::read: break;
        }
        if (noted.name != name) {
            log::warning("Mezi rozdělanou prací je záznam o souboru databáze " + noted.name + ", ne o " + name +
                         " (nejspíš ze zkopírované složky s daty); odstraňuje se a nic se podle něj nedělá.");
            return true;
        }
        // Its own file: SQLite reads its log back in.
        if (names_file_at(noted, name, store_now)) return true;
        // No log, another than the noted one, one that a program noted on
        // the file at the path, or an empty one: nothing of that file's is
        // at the path.
        if (!log_now || (noted.log && noted.log != log_now) || log_of_file_at_path || empty_file(log))
            return true;
        switch (others_attached(name, keep)) {
            case Look::free: break;
            case Look::held: return false;
            case Look::unknown: {
                const int error = errno;
                log::error("U záznamu změn " + log + ", který patří souboru databáze, jenž na jeho místě stál "
                           "dřív, nelze zjistit, zda ho používá jiný program: " + std::strerror(error) + ".");
                decided = false;
                return false;
            }
        }
        const std::string aside = ".odlozeno-" + codec::hex(crypto::random_bytes(4));
        if (::rename(log.c_str(), (log + aside).c_str()) != 0) {
            const int error = errno;
            log::error("Záznam změn " + log + ", který patří souboru databáze, jenž na jeho místě stál dřív, "
                       "nelze odložit: " + std::strerror(error) + ".");
            decided = false;
            return false;
        }
        log_now.reset();
        log::warning("Záznam změn " + log + " patří souboru databáze, který na jeho místě stál dřív, ne tomu, "
                     "který tam stojí teď, a tak se do něj nepřečte. Změny uložené v něm, které se nestihly přenést "
                     "do jeho souboru, jsou jen v tomto záznamu. Je odložen jako " + log +
                     aside + "; zpět se dá vrátit jen k souboru, pro který byl psán.");
        // An index of no other log is built afresh by whoever attaches first.
        if (index_now && (!noted.log || noted.index == index_now)) {
            if (::rename(index.c_str(), (index + aside).c_str()) == 0)
                log::warning("Index záznamu změn " + index + " je odložen spolu s ním jako " + index + aside + ".");
            else
                log::warning("Index záznamu změn " + index + " nelze odložit: " + std::strerror(errno) + ".");
            index_now.reset();
        }
        return true;
    });
    return decided;
}

// SQLite maps the index into memory, and a page of it written where the
// file system finds no room for the page's copy (btrfs on a full data disk)
// is no error SQLite could answer: the system ends the program. So the index
// is marked to be written in place while it is empty: made so where it is
// missing, and one an earlier run left unmarked emptied first while nobody
// is attached to it (the first to attach builds it afresh from the log
// anyway). Its descriptor goes into keep, as the looks' do.
void index_written_in_place(const std::string& index, std::vector<int>& keep) {
    const int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    keep.push_back(fd);
    struct stat st {};
    if (!files::copied_on_write(fd) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_size == 0) {
        files::write_in_place(fd);
        return;
    }
    // Held alone, the attached byte keeps every connection from attaching
    // meanwhile, this process's other ones too.
    if (!lock_byte(fd, INDEX_ATTACHED_BYTE, F_WRLCK)) return;
    if (::ftruncate(fd, 0) == 0) files::write_in_place(fd);
    lock_byte(fd, INDEX_ATTACHED_BYTE, F_UNLCK);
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
    if (!set_aside_logs_of_other_files(name, looked_)) {
        release();
        throw DbError(db::FOREIGN_LOG, "the log of another file at the path could not be set aside");
    }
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
        return index >= 0 && store >= 0 && others_hold(index, INDEX_ATTACHED_BYTE) == Look::held &&
               others_hold(store, STORE_SHARED_FIRST, STORE_SHARED_BYTES) == Look::free;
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
    index_written_in_place(name + "-shm", looked_);
    // Before the first commit, which the store checks against it, and the
    // note names the file by.
    id_ = identity(name.c_str());
    if (const auto mark = mark_at(name)) mark_ = mark_text(mark);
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
    // On the disk before SQLite writes a page for this file: a power cut
    // must not leave the log without it. "v2 store log index name", each
    // file as its disk keeps it.
    if (mark_.empty()) return;
    const auto mark = [](const Journal& journal) {
        return journal.fd >= 0 ? mark_of(journal.fd, "") : std::nullopt;
    };
    try {
        note_.emplace(NOTE_KIND, std::string(FORM) + " " + mark_ + " " + mark_text(mark(log_)) + " " +
                                     mark_text(mark(index_)) + " " + name_.string());
        note_->sync();
    } catch (const std::exception& e) {
        note_.reset();
        log::warning(std::string("Otevřený soubor databáze nelze zapsat mezi rozdělanou práci: ") + e.what());
    }
}

void StoreFile::logged() { own_log_ = log_state(); }

StoreFile::Leaving StoreFile::leave(sqlite3* conn) noexcept {
    Leaving leaving;
    // Without a descriptor of the index nothing tells, and nothing is touched.
    const int index = index_.fd;
    if (index < 0) return leaving;
    const bool writer = lock_byte(index, INDEX_WRITER_BYTE, F_WRLCK);
    const Look attached = writer ? others_hold(index, INDEX_ATTACHED_BYTE) : Look::held;
    leaving.alone = attached == Look::free && lock_byte(index, INDEX_ATTACHED_BYTE, F_RDLCK);
    // Nothing tells whether the log is left to another program: the note
    // stays, for a start that can tell.
    leaving.undecided = keep_note_ = attached == Look::unknown;
    // Frames another program wrote since are the saves of the file now at the
    // path, to which SQLite in that program took the log for its own, unless
    // a program on this same file has said they are its, or was killed
    // there with no program on another file noted at the path.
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
    leaving.ours = leaving.alone && now && (own || said_to_be_this_files(*now) || noted_only_on_this_file());
    if (leaving.ours) {
        int frames = -1, copied = -1;
        leaving.copy_failed = sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_PASSIVE, &frames,
                                                        &copied) != SQLITE_OK ||
                              frames != copied;
    }
    return leaving;
}

bool StoreFile::said_to_be_this_files(const LogState& state) const noexcept {
    try {
        const std::string word = log_note_text(state, name_.string()),
                          earlier = log_note_text(state, name_.string(), true);
        for (const std::string& text : files::noted(LOG_NOTE_KIND))
            if (text == word || text == earlier) return true;
    } catch (...) {
        // Unread, the word counts as not given: the log stays at the path.
    }
    return false;
}

bool StoreFile::noted_only_on_this_file() const noexcept {
    try {
        Mark mine;
        const std::string marked = mark_ + " ";
        std::string_view text = marked;
        if (mark_.empty() || !read_mark(text, mine)) return false;
        // This program's own note is one of those naming its file.
        int others = note_ ? -1 : 0;
        for (const std::string& entry : files::noted(NOTE_KIND)) {
            Noted noted;
            switch (parse_note(entry, noted)) {
                case Form::read: break;
                // Whatever it names might be another file at this path.
                case Form::later: return false;
                case Form::unread: continue;
            }
            if (noted.name != name_.string()) continue;
            if (!names_file(noted, mine)) return false;
            ++others;
        }
        return others > 0;
    } catch (...) {
        // Unread, the ledger tells nothing: the log stays at the path.
        return false;
    }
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
    if (keep_note_ && note_) note_->leave_behind();
    note_.reset();
}

}  // namespace temdix::store
