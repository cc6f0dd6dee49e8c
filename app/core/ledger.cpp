#include "app/core/ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app/core/codec.hpp"
#include "app/core/crypto.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"

namespace temdix::files {
namespace fs = std::filesystem;

namespace {

// The ledger's folder, named once at the start.
std::mutex ledger_lock;
fs::path ledger_folder;

// Random bytes in an entry's name, written in hex.
constexpr std::size_t RANDOM_BYTES = 8;
// No entry of its own is longer: a path the system can open, and its end of
// line.
constexpr std::size_t MAX_NOTE = 4096;
// The reserve: the kind its entries' names carry, how many there are, and
// the size of each, room for any entry's line after a kind. A free one holds
// only zero bytes; a taken one begins with its note's kind, a line end, its
// text and a line end. Its count is for two programs on the data folder (the
// window and the bridge), each with a few writes at once (a backup, a
// document, a photo's two files) and the two notes its open store holds for
// the program's whole life.
constexpr std::string_view RESERVE = "spare";
constexpr std::size_t RESERVE_ENTRIES = 2 * (4 + 2);
constexpr std::size_t RESERVE_SIZE = MAX_NOTE + 64;

[[noreturn]] void fail(const char* what, const fs::path& p, int error) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

// An entry's name: 16 hex digits, ".", its kind.
std::string entry_name(std::string_view kind) {
    return codec::hex(crypto::random_bytes(RANDOM_BYTES)) + "." + std::string(kind);
}

// The kind in an entry's name; empty for a name of any other form.
std::string_view kind_of(std::string_view name) {
    constexpr std::size_t DIGITS = 2 * RANDOM_BYTES;
    if (name.size() < DIGITS + 2 || name[DIGITS] != '.' ||
        name.substr(0, DIGITS).find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return {};
    const std::string_view kind = name.substr(DIGITS + 1);
    return kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos ? kind
                                                                                         : std::string_view();
}

// The ledger's entries as one listing found them, by kind, each kind's in
// the order of their names; none where the folder cannot be listed.
using Listing = std::map<std::string, std::vector<fs::path>, std::less<>>;

Listing list(const fs::path& folder) {
    std::error_code ec;
    Listing found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (const std::string_view kind = kind_of(name); !kind.empty())
            found[std::string(kind)].push_back(it->path());
    }
    for (auto& [kind, entries] : found) std::sort(entries.begin(), entries.end());
    return found;
}

const std::vector<fs::path>& entries_of(const Listing& listing, std::string_view kind) {
    static const std::vector<fs::path> none;
    const auto it = listing.find(kind);
    return it == listing.end() ? none : it->second;
}

// A file in folder without a name yet, or -1 with errno where the folder's
// file system has no such files (or the folder is missing).
int unnamed_in(const fs::path& folder) {
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives an unnamed file (unnamed_in) a fresh entry name of kind: 0, or why
// it got none.
int name_entry(int fd, const fs::path& folder, std::string_view kind, fs::path& entry) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (;;) {
        entry = folder / entry_name(kind);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, entry.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes over bytes that are there already: no new block is asked for on a
// file system that writes in place, and on btrfs for a file marked by
// write_in_place (a reserve entry); elsewhere on btrfs the write needs room.
bool write_over(int fd, std::string_view bytes) {
    for (off_t at = 0; !bytes.empty();) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// Up to cap bytes from the file's start.
std::string read_start(int fd, std::size_t cap) {
    std::string bytes(cap, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The text of an entry of its own: only a whole line says what the work was;
// anything else (a holder killed before it wrote its line) names nothing.
std::optional<std::string> own_text(int fd) {
    std::string text = read_start(fd, MAX_NOTE + 1);
    if (text.size() > MAX_NOTE || !text.ends_with('\n')) return std::nullopt;
    text.pop_back();
    return text;
}

// What a reserve entry holds: nothing when it is free, its note's kind and
// text when taken; kind empty where the bytes are no note (a holder killed
// while it wrote them).
struct Reserved {
    bool taken = false;
    std::string kind, text;
};

Reserved reserved(int fd) {
    const std::string bytes = read_start(fd, RESERVE_SIZE);
    const std::string_view note(bytes.data(), std::min(bytes.find('\0'), bytes.size()));
    Reserved found;
    found.taken = !note.empty();
    const std::size_t end = note.find('\n');
    if (end == std::string_view::npos || end == 0 || note.size() < end + 2 || !note.ends_with('\n') ||
        note.substr(0, end).find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
        return found;
    found.kind = note.substr(0, end);
    found.text = note.substr(end + 1, note.size() - end - 2);
    return found;
}

// A reserve entry of the full size, held under its lock: what nobody else
// holds (a note, a sweep, the entry's own making) is answered.
int open_reserve(const fs::path& entry) {
    const int fd = ::open(entry.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_nlink == 0 || info.st_size != static_cast<off_t>(RESERVE_SIZE)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An entry of its own, held, with line in it; 0, or why it cannot be made.
// It is written and locked before it has its name, so that no start ever
// takes it, empty and not yet held, for a killed holder's.
int make_own(const fs::path& folder, std::string_view kind, std::string_view line, fs::path& entry, int& held) {
    int fd = unnamed_in(folder);
    if (fd < 0 && errno == ENOENT) {
        try {
            private_directory(folder);
        } catch (const fs::filesystem_error& e) {
            return e.code().value();
        }
        fd = unnamed_in(folder);
    }
    if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        int error = write_all(fd, line) ? 0 : errno;
        // The link asks /proc, which a system may lack: then the entry is
        // made as on a file system without unnamed files.
        if (error == 0) error = name_entry(fd, folder, kind, entry);
        if (error == 0) {
            held = fd;
            return 0;
        }
        ::close(fd);
        if (error != ENOENT) return error;
    }
    // Named first, written then: a start that comes between takes the empty
    // entry, and another is made.
    bool made = false;
    for (;;) {
        entry = folder / entry_name(kind);
        const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            if (error != ENOENT || made) return error;
            made = true;
            try {
                private_directory(folder);
            } catch (const fs::filesystem_error& e) {
                return e.code().value();
            }
            continue;
        }
        ::flock(fd, LOCK_EX);
        // A sweep that came between the making and the lock took the entry
        // for a killed one's, still empty: another is made.
        struct stat info{};
        if (::fstat(fd, &info) != 0 || info.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        if (!write_all(fd, line)) {
            const int error = errno;
            ::unlink(entry.c_str());
            ::close(fd);
            return error;
        }
        held = fd;
        return 0;
    }
}

// A free reserve entry taken for the note, held; false when none is free.
bool take_reserve(const fs::path& folder, std::string_view note, fs::path& entry, int& held) {
    // A zero byte would end the note early.
    if (note.size() > RESERVE_SIZE || note.find('\0') != std::string_view::npos) return false;
    const Listing listing = list(folder);
    for (const fs::path& spare : entries_of(listing, RESERVE)) {
        const int fd = open_reserve(spare);
        if (fd < 0) continue;
        // Taken by a note whose program was killed: that is the start's to
        // put right first.
        if (reserved(fd).taken || !write_over(fd, note)) {
            ::close(fd);
            continue;
        }
        entry = spare;
        held = fd;
        return true;
    }
    return false;
}

// Frees a reserve entry; false where it keeps its note.
bool empty_reserve(int fd, std::size_t bytes) { return write_over(fd, std::string(bytes, '\0')); }

}  // namespace

void keep_ledger(fs::path folder) {
    const std::lock_guard hold(ledger_lock);
    ledger_folder = std::move(folder);
}

fs::path ledger() {
    const std::lock_guard hold(ledger_lock);
    return ledger_folder;
}

Note::Note(std::string_view kind, std::string_view text) {
    const fs::path folder = ledger();
    if (folder.empty()) return;
    const std::string line = std::string(text) + "\n";
    if (line.size() > MAX_NOTE) fail("cannot note", folder, ENAMETOOLONG);
    const int error = make_own(folder, kind, line, entry_, fd_);
    if (error == 0) return;
    // The ledger's disk is full, or takes no new name: an entry made ahead,
    // whose blocks are there already.
    const std::string note = std::string(kind) + "\n" + line;
    if (take_reserve(folder, note, entry_, fd_)) {
        in_reserve_ = note.size();
        return;
    }
    fail("cannot note", folder, error);
}

Note::~Note() { release(); }

void Note::sync() {
    if (fd_ < 0) return;
    if (::fsync(fd_) != 0) fail("cannot sync", entry_, errno);
    const fs::path folder = entry_.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("cannot sync", folder, errno);
    const int synced = ::fsync(dir), error = errno;
    ::close(dir);
    if (synced != 0) fail("cannot sync", folder, error);
}

void Note::release() {
    if (fd_ < 0) return;
    // Removed or emptied while still held: no sweep ever sees it unheld with
    // its work done. A reserve entry that cannot be emptied keeps the note,
    // which the next start then finds done.
    if (in_reserve_ > 0) empty_reserve(fd_, in_reserve_);
    else ::unlink(entry_.c_str());
    ::close(fd_);
    fd_ = -1;
    in_reserve_ = 0;
}

void Note::leave_behind() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    in_reserve_ = 0;
}

namespace {

// Whatever a mend throws, the descriptor (and with it the lock) goes.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

const Mend* mend_of(const std::vector<Mend>& mends, std::string_view kind) {
    for (const Mend& m : mends)
        if (m.kind == kind) return &m;
    return nullptr;
}

void take(const Listing& listing, const std::vector<Mend>& mends) {
    for (const Mend& m : mends)
        for (const fs::path& entry : entries_of(listing, m.kind)) {
            const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            const Closer closer{fd};
            struct stat info{};
            // Held: its work goes on. No longer linked: its holder has just
            // finished, or another start took it first.
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
                ::fstat(fd, &info) != 0 || info.st_nlink == 0)
                continue;
            const std::optional<std::string> text = own_text(fd);
            if (!text || m.mend(*text)) ::unlink(entry.c_str());
        }
    for (const fs::path& entry : entries_of(listing, RESERVE)) {
        const int fd = open_reserve(entry);
        if (fd < 0) continue;
        const Closer closer{fd};
        const Reserved found = reserved(fd);
        if (!found.taken) continue;
        // Bytes that are no note name nothing; another kind's note waits for
        // its own sweep.
        const Mend* m = found.kind.empty() ? nullptr : mend_of(mends, found.kind);
        if (found.kind.empty() || (m && m->mend(found.text))) empty_reserve(fd, RESERVE_SIZE);
    }
}

// A free reserve entry, whole before it has its name, so that nothing ever
// sees it cut short; fails as filesystem_error.
void make_spare(const fs::path& folder, const std::string& empty) {
    for (bool unnamed = true;; unnamed = false) {
        fs::path entry;
        int fd = unnamed ? unnamed_in(folder) : -1;
        if (fd < 0) {
            unnamed = false;
            entry = folder / entry_name(RESERVE);
            fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) fail("cannot create", entry, errno);
            // Held while it is filled: a note takes only a whole one.
            ::flock(fd, LOCK_EX);
        }
        const Closer closer{fd};
        write_in_place(fd);
        if (!write_all(fd, empty) || ::fsync(fd) != 0) {
            const int error = errno;
            if (!unnamed) ::unlink(entry.c_str());
            fail("cannot fill", unnamed ? folder : entry, error);
        }
        if (!unnamed) return;
        const int error = name_entry(fd, folder, RESERVE, entry);
        if (error == 0) return;
        // No /proc to link it through: made again under its name.
        if (error != ENOENT) fail("cannot name", entry, error);
    }
}

void refill(const fs::path& folder, const Listing& listing) {
    std::size_t whole = 0;
    for (const fs::path& entry : entries_of(listing, RESERVE)) {
        const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const Closer closer{fd};
        struct stat info{};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const bool usable = info.st_size == static_cast<off_t>(RESERVE_SIZE) && !copied_on_write(fd);
        // Held by a living note.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (usable) ++whole;
            continue;
        }
        // A killed holder's note waits for its kind's sweep, in the entry.
        const bool taken = info.st_size == static_cast<off_t>(RESERVE_SIZE) && reserved(fd).taken;
        if (usable && (taken || whole < RESERVE_ENTRIES)) {
            ++whole;
            continue;
        }
        // Cut short by a kill while it was made; made by an older build on a
        // disk that copies on write, where an overwrite needs new room; or
        // one more than the reserve's size, as starts at once each make the
        // reserve whole. The entries kept are the first by name, the same
        // for every start.
        if (!taken) ::unlink(entry.c_str());
    }
    if (whole >= RESERVE_ENTRIES) return;
    try {
        private_directory(folder);
        const std::string empty(RESERVE_SIZE, '\0');
        for (; whole < RESERVE_ENTRIES; ++whole) make_spare(folder, empty);
        // Their names on the disk too: a note taken from the reserve after a
        // power cut finds them there.
        if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    } catch (const std::exception&) {
        log::error("Rezervu záznamů rozpracované práce nelze doplnit", std::current_exception());
    }
}

}  // namespace

void take_abandoned(std::string_view kind, const std::function<bool(std::string_view)>& mend) {
    take_abandoned({Mend{kind, mend}});
}

void take_abandoned(const std::vector<Mend>& mends) {
    const fs::path folder = ledger();
    if (!folder.empty()) take(list(folder), mends);
}

void take_abandoned_and_refill(const std::vector<Mend>& mends) {
    const fs::path folder = ledger();
    if (folder.empty()) return;
    const Listing listing = list(folder);
    take(listing, mends);
    refill(folder, listing);
}

std::vector<std::string> noted(std::string_view kind) { return noted(std::vector<std::string_view>{kind}); }

std::vector<std::string> noted(const std::vector<std::string_view>& kinds) {
    std::vector<std::string> texts;
    const fs::path folder = ledger();
    if (folder.empty()) return texts;
    const auto readable = [](const fs::path& entry) {
        const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info{};
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const Listing listing = list(folder);
    for (std::string_view kind : kinds)
        for (const fs::path& entry : entries_of(listing, kind)) {
            const int fd = readable(entry);
            if (fd < 0) continue;
            if (std::optional<std::string> text = own_text(fd)) texts.push_back(std::move(*text));
            ::close(fd);
        }
    for (const fs::path& entry : entries_of(listing, RESERVE)) {
        const int fd = readable(entry);
        if (fd < 0) continue;
        if (Reserved found = reserved(fd); std::find(kinds.begin(), kinds.end(), found.kind) != kinds.end())
            texts.push_back(std::move(found.text));
        ::close(fd);
    }
    return texts;
}

void refill_reserve() {
    const fs::path folder = ledger();
    if (!folder.empty()) refill(folder, list(folder));
}

}  // namespace temdix::files
