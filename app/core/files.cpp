#include "app/core/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/core/codec.hpp"
#include "app/core/crypto.hpp"
#include "app/core/errors.hpp"
#include "app/core/log.hpp"

namespace temdix::files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_SUFFIX = ".part";
constexpr std::string_view WORK_SUFFIX = ".work";
// Random bytes in the names of temporaries and work folders, written in hex.
constexpr std::size_t RANDOM_BYTES = 8;
// What SQLite keeps beside a database file while it writes it.
constexpr const char* JOURNALS[] = {"-journal", "-wal", "-shm"};

constexpr fs::perms SHARED = fs::perms::group_all | fs::perms::others_all;

// The mode any program gives a file the user saves: 0666 less their umask.
// It is read from the process's status, since umask(2) reads it only by
// setting it for the whole process while page calls write on other threads.
// It is read at each write, documents being written seldom. Where the status
// does not tell (no /proc), the usual umask 022.
mode_t shared_mode() {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Umask:")) continue;
        const auto digits = line.find_first_not_of(" \t", 6);
        unsigned value = 0;
        if (digits != std::string::npos) {
            const char* end = line.data() + line.size();
            const auto [rest, error] = std::from_chars(line.data() + digits, end, value, 8);
            if (error == std::errc{} && rest == end && value <= 0777) mask = static_cast<mode_t>(value);
        }
        break;
    }
    return 0666 & ~mask;
}

// "." + name + "." + the hex of fresh random bytes + suffix.
std::string marked_name(std::string_view name, std::string_view suffix) {
    return "." + std::string(name) + "." + codec::hex(crypto::random_bytes(RANDOM_BYTES)) +
           std::string(suffix);
}

// Whether name is one that marked_name makes with this suffix: the sweep
// touches nothing else, whoever put it there.
bool is_marked(std::string_view name, std::string_view suffix) {
    constexpr std::size_t DIGITS = 2 * RANDOM_BYTES;
    if (name.size() < 3 + DIGITS + suffix.size() || name.front() != '.' || !name.ends_with(suffix))
        return false;
    name.remove_suffix(suffix.size());
    const std::string_view digits = name.substr(name.size() - DIGITS);
    name.remove_suffix(DIGITS);
    return name.ends_with('.') && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The temporary a name belongs to (itself, or the file whose journal it is),
// or empty when it is no temporary of temp_beside.
std::string temp_of(const std::string& name) {
    std::string base = name;
    for (std::string_view journal : JOURNALS)
        if (base.ends_with(journal)) base.resize(base.size() - journal.size());
    return is_marked(base, TEMP_SUFFIX) ? base : std::string();
}

// Unlinked, or not there: false only where the name stays.
bool unlink_gone(const fs::path& file) { return ::unlink(file.c_str()) == 0 || errno == ENOENT; }

bool remove_with_journals(const fs::path& file) {
    bool gone = unlink_gone(file);
    for (const char* journal : JOURNALS) gone = unlink_gone(file.string() + journal) && gone;
    return gone;
}

// A folder that can be listed now: a disk not plugged in, or one whose
// folder the program may not read, answers false.
bool folder_there(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The temporary and its journals, unless a living PendingFile holds it (its
// lock) or the name leads to anything but a regular file, which is none of
// ours to remove. False while something of it may still stand: its folder
// cannot be reached or read, or a removal failed. A temporary held by a
// living program answers true all the same: only the PendingFile that made
// it takes its lock, and that one's own entry is held while it lives, so an
// entry no living program holds that names it was never its (entries are
// outside input), and a sweep by names leaves it to its own entry.
bool remove_unless_held(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link, or a path through something that is no folder: nothing
        // of ours stands there.
        if (errno == ELOOP || errno == ENOTDIR) return true;
        // Gone from a folder that is there, perhaps with its journals left.
        return errno == ENOENT && folder_there(file.parent_path()) && remove_with_journals(file);
    }
    struct stat info{};
    bool gone = true;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        gone = remove_with_journals(file);
    ::close(fd);
    return gone;
}

// The work folder with everything in it, unless a living WorkFolder holds it
// or the name leads to anything but a folder; false as remove_unless_held.
bool remove_work_unless_held(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return true;
        return errno == ENOENT && folder_there(folder.parent_path());
    }
    bool gone = true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        gone = !ec;
    }
    ::close(fd);
    return gone;
}

// Whether folder lies on another file system than the folder that holds it:
// the root of a disk mounted there. Only the answer is kept, never a device
// number, which names another disk after the next start.
bool mount_point(const fs::path& folder) {
    struct stat own{}, parent{};
    return ::stat(folder.c_str(), &own) == 0 && ::stat((folder / "..").c_str(), &parent) == 0 &&
           own.st_dev != parent.st_dev;
}

// The note of work about to begin at path, or none where the ledger cannot
// take it: the work goes ahead, since its own disk may have room where the
// ledger's has none, and a kill then leaves what it wrote for good (until a
// sweep by names of its folder). mounted is the kind for a path whose folder
// is a mount point.
std::optional<Note> note_if_possible(std::string_view kind, std::string_view mounted, const fs::path& path) {
    const fs::path absolute = fs::absolute(path);
    const std::string text = absolute.string();
    try {
        if (mount_point(absolute.parent_path())) kind = mounted;
        return std::optional<Note>(std::in_place, kind, text);
    } catch (const std::exception& e) {
        log::warning("Zápis " + text + " nelze poznamenat mezi rozpracovanou prací, a tak pokračuje bez toho: " +
                     e.what());
        return std::nullopt;
    }
}

// Takes the rights of group and others from one entry, a link's target never.
void tighten(const fs::path& p, fs::perms now, bool follow) {
    if ((now & SHARED) == fs::perms::none) return;
    std::error_code ec;
    fs::permissions(p, now & ~SHARED,
                    follow ? fs::perm_options::replace
                           : fs::perm_options::replace | fs::perm_options::nofollow,
                    ec);
    if (ec) log::warning("Soubor " + p.string() + " nelze omezit jen na vlastníka: " + ec.message());
}

}  // namespace

void restrict_to_owner(const fs::path& file) {
    std::error_code ec;
    fs::permissions(file, SHARED, fs::perm_options::remove, ec);
}

void create_private(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    else restrict_to_owner(file);
}

fs::path private_directory(const fs::path& dir) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int error = errno;
        std::error_code ec;
        if (error != EEXIST || !fs::is_directory(dir, ec))
            throw fs::filesystem_error("cannot create directory", dir,
                                       std::error_code(error, std::generic_category()));
    }
    return dir;
}

void walk(const fs::path& top, const std::function<bool(const fs::path&, fs::file_type)>& visit) {
    std::vector<fs::path> folders{top};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // Removed since its listing, or never there: nothing below it to visit.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
        std::vector<fs::path> below;
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            // The type the listing gave, without a look at the entry itself
            // where the file system tells it; a link is never followed.
            std::error_code type_ec;
            const fs::file_type own = it->is_symlink(type_ec)        ? fs::file_type::symlink
                                      : it->is_directory(type_ec)    ? fs::file_type::directory
                                      : it->is_regular_file(type_ec) ? fs::file_type::regular
                                                                     : fs::file_type::unknown;
            if (type_ec) continue;  // gone since the listing named it
            if (visit(it->path(), own) && own == fs::file_type::directory) below.push_back(it->path());
        }
        if (ec && ec != std::errc::no_such_file_or_directory)
            log::warning("Složku " + folder.string() + " nelze projít celou: " + ec.message());
        // Entered in the order listed.
        folders.insert(folders.end(), std::make_move_iterator(below.rbegin()),
                       std::make_move_iterator(below.rend()));
    }
}

void make_private(const fs::path& p) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(p, ec);
    if (!ec && own.type() != fs::file_type::symlink) tighten(p, own.permissions(), false);
}

void make_private_tree(const fs::path& dir, const std::function<void(const fs::path&, fs::file_type)>& also) {
    std::error_code ec;
    // The folder itself is taken as named, also where the shop put it
    // elsewhere behind a link.
    const fs::file_status top = fs::status(dir, ec);
    if (ec || !fs::is_directory(top)) return;
    tighten(dir, top.permissions(), true);
    walk(dir, [&](const fs::path& entry, fs::file_type own) {
        if (also) also(entry, own);
        if (own != fs::file_type::directory && own != fs::file_type::regular) return false;
        std::error_code status_ec;
        const fs::file_status st = fs::symlink_status(entry, status_ec);
        if (!status_ec && st.type() == own) tighten(entry, st.permissions(), false);
        return true;
    });
}

std::string read_chosen(const fs::path& file, std::size_t cap) {
    const std::string unreadable = "Soubor „" + file.filename().string() + "“ nelze přečíst.";
    const auto too_large = [&] {
        return ValueError("Soubor „" + file.filename().string() + "“ je moc velký (víc než " +
                          std::to_string(cap >> 20) + " MB).");
    };
    // What the name leads to is looked at before it is opened, so that no
    // device is opened at all; the open itself never waits (a FIFO without a
    // writer), and what it opened is looked at again, should the name have
    // been changed in between.
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw ValueError(unreadable);
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw ValueError(unreadable);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw ValueError(unreadable);
    if (static_cast<std::uintmax_t>(info.st_size) > cap) throw too_large();
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    // One byte beyond the cap tells a file that grew since.
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > cap) throw too_large();
            bytes.resize(std::min(cap + 1, std::max<std::size_t>(bytes.size() * 2, 64 * 1024)));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ValueError(unreadable);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

void write_in_place(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) != 0) return;
    flags |= FS_NOCOW_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

bool copied_on_write(int fd) {
    struct statfs disk{};
    int flags = 0;
    return ::fstatfs(fd, &disk) == 0 && disk.f_type == BTRFS_SUPER_MAGIC &&
           (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0);
}

fs::path temp_beside(const fs::path& dest) {
    return dest.parent_path() / marked_name(dest.filename().string(), TEMP_SUFFIX);
}

PendingFile::PendingFile(fs::path dest, Readers readers)
    : dest_(std::move(dest)),
      temp_(temp_beside(dest_)),
      readers_(readers),
      note_(note_if_possible(WRITE_NOTE, MOUNTED_WRITE_NOTE, temp_)) {
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw fs::filesystem_error("cannot create", temp_, std::error_code(errno, std::generic_category()));
    // Held until the end: a cleanup of another program on the same folder
    // sees a write that is still going on.
    ::flock(fd_, LOCK_EX);
}

PendingFile::~PendingFile() {
    if (fd_ < 0) return;
    remove_with_journals(temp_);
    ::close(fd_);
}

void PendingFile::write_back() {
    // Only a hint to the system: what it does not start now, commit() syncs.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE);
}

void PendingFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw fs::filesystem_error("cannot write", temp_, std::error_code(errno, std::generic_category()));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PendingFile::commit() { finish(true); }

bool PendingFile::commit_new() { return finish(false); }

bool PendingFile::finish(bool replace) {
    const auto fail = [&](const char* what) {
        throw fs::filesystem_error(what, temp_, dest_, std::error_code(errno, std::generic_category()));
    };
    if (readers_ == Readers::Everyone && ::fchmod(fd_, shared_mode()) != 0) fail("cannot share");
    if (::fsync(fd_) != 0) fail("cannot flush");
    bool placed = true;
    if (replace) {
        if (::rename(temp_.c_str(), dest_.c_str()) != 0) fail("cannot rename");
    } else {
        // A link never replaces: of two writers at once one gets the name.
        if (::link(temp_.c_str(), dest_.c_str()) != 0) {
            if (errno != EEXIST) fail("cannot link");
            placed = false;
        }
        ::unlink(temp_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
    if (note_) note_->release();
    if (!placed) return false;
    // The new name itself on the disk too, where the folder allows it.
    const fs::path folder = dest_.has_parent_path() ? dest_.parent_path() : fs::path(".");
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void write_whole(const fs::path& dest, std::string_view bytes, Readers readers) {
    PendingFile file(dest, readers);
    file.write(bytes);
    file.commit();
}

WorkFolder::WorkFolder(const fs::path& dir, std::string_view name)
    : path_(dir / marked_name(name, WORK_SUFFIX)), note_(note_if_possible(WORK_NOTE, MOUNTED_WORK_NOTE, path_)) {
    const auto fail = [&](const char* what) {
        throw fs::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
    };
    if (::mkdir(path_.c_str(), 0700) != 0) fail("cannot create directory");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        ::rmdir(path_.c_str());
        errno = error;
        fail("cannot open directory");
    }
    // Held until the end, as a PendingFile holds its temporary, for a sweep
    // by names of an older build; the ledger's entry covers the moment
    // between the folder's making and this.
    ::flock(fd_, LOCK_EX);
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    ::close(fd_);
}

bool leftover_name(std::string_view name) {
    return !temp_of(std::string(name)).empty() || is_marked(name, WORK_SUFFIX);
}

void remove_unnoted(const std::vector<fs::path>& found) {
    if (found.empty()) return;
    // Read after the listings: every temporary or work folder they gave
    // whose program notes its work is named here.
    std::set<std::string> noted_names;
    for (const std::string& text : noted({WRITE_NOTE, WORK_NOTE, MOUNTED_WRITE_NOTE, MOUNTED_WORK_NOTE}))
        noted_names.insert(fs::path(text).filename().string());
    for (const fs::path& entry : found) {
        const std::string name = entry.filename().string();
        if (const std::string base = temp_of(name); !base.empty()) {
            if (!noted_names.contains(base)) remove_unless_held(entry.parent_path() / base);
        } else if (is_marked(name, WORK_SUFFIX) && !noted_names.contains(name)) {
            remove_work_unless_held(entry);
        }
    }
}

void remove_abandoned(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (leftover_name(it->path().filename().string())) found.push_back(it->path());
    remove_unnoted(found);
}

std::vector<Mend> abandoned_writes() {
    const auto write = [](std::string_view text) {
        const fs::path temp(text);
        const std::string name = temp.filename().string();
        // An entry no PendingFile made names nothing of ours.
        return !temp.is_absolute() || temp_of(name) != name || remove_unless_held(temp);
    };
    const auto work = [](std::string_view text) {
        const fs::path folder(text);
        return !folder.is_absolute() || !is_marked(folder.filename().string(), WORK_SUFFIX) ||
               remove_work_unless_held(folder);
    };
    // The disk's root, or the empty folder it is mounted on while it is away.
    const auto mounted = [](const std::function<bool(std::string_view)>& mend) {
        return [mend](std::string_view text) {
            const fs::path path(text);
            return path.is_absolute() && !mount_point(path.parent_path()) ? false : mend(text);
        };
    };
    return {{WRITE_NOTE, write}, {WORK_NOTE, work}, {MOUNTED_WRITE_NOTE, mounted(write)},
            {MOUNTED_WORK_NOTE, mounted(work)}};
}

void remove_abandoned_writes() { take_abandoned(abandoned_writes()); }

}  // namespace temdix::files
