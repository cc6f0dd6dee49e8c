#include "app/backups/leftovers.hpp"

#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/photos/photos.hpp"
#include "app/store/db.hpp"
#include "app/store/paths.hpp"

namespace temdix::leftovers {
namespace fs = std::filesystem;

namespace {

// The markers of the two parts of the once pass, in the data folder.
constexpr const char* DATA_DONE = ".tidied-data";
constexpr const char* BACKUPS_DONE = ".tidied-backups";

bool digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "temdix-2025-03-07-083015.db", as Api::backup_now names its backups; a copy
// the shop named itself is the shop's.
bool timed_backup_name(std::string_view name) {
    if (name.size() != 27 || !name.starts_with("temdix-") || !name.ends_with(".db")) return false;
    const std::string_view stamp = name.substr(7, 17);
    return digits(stamp.substr(0, 4)) && stamp[4] == '-' && digits(stamp.substr(5, 2)) && stamp[7] == '-' &&
           digits(stamp.substr(8, 2)) && stamp[10] == '-' && digits(stamp.substr(11, 6));
}

// "<stem>.jpg" or "<stem>_t.jpg", the two files of a photo.
bool photo_file_name(std::string_view name) {
    if (!name.ends_with(".jpg")) return false;
    name.remove_suffix(4);
    if (name.ends_with("_t")) name.remove_suffix(2);
    return photos::is_stem(name);
}

fs::file_type own_type(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

void owner_only(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    if (ec) log::warning("Soubor " + p.string() + " nelze omezit jen na vlastníka: " + ec.message());
}

// The data folder, everything in it, and the temporaries of older builds in
// every folder the program writes whole files into.
void tidy_data(const fs::path& data) {
    files::make_private_tree(data);
    files::remove_abandoned_tree(photos::root());
    for (const char* own : {"modelphotos", "feedback", "updates"}) files::remove_abandoned(data / own);
    files::remove_abandoned(paths::protect_key_file().parent_path());
}

// The backup folder where the program made it and, in it, only what the
// program writes there: its timed backups and the photo mirror's layout. A
// backup folder that is a link the shop made leads to a folder of the shop's
// own, perhaps a shared disk's root, whose rights are the shop's to choose:
// what the program writes in it is private in any case.
void tidy_backups() {
    const fs::path backups = paths::backup_dir();
    if (own_type(backups) == fs::file_type::directory) owner_only(backups);
    files::remove_abandoned(backups);
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
        if (timed_backup_name(it->path().filename().string()) && own_type(it->path()) == fs::file_type::regular)
            owner_only(it->path());
    const fs::path mirror = backups / u8"Fotky aut";
    if (own_type(mirror) != fs::file_type::directory) return;
    owner_only(mirror);
    files::remove_abandoned(mirror);
    files::walk(mirror, [&](const fs::path& entry, fs::file_type own) {
        const std::string name = entry.filename().string();
        if (entry.parent_path() == mirror) {
            if (own != fs::file_type::directory || !digits(name)) return false;
            owner_only(entry);
            files::remove_abandoned(entry);
            return true;
        }
        if (own == fs::file_type::regular && photo_file_name(name)) owner_only(entry);
        return false;
    });
}

// Runs part unless its marker stands, and sets the marker once it has run.
void once(const fs::path& marker, void (*part)()) {
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    try {
        part();
        files::create_private(marker);
    } catch (...) {
        log::error("Soubory starší verze programu nelze uklidit", std::current_exception());
    }
}

// "<car id>/<stem>" as NewPhoto notes it; false for anything else.
bool parse_placing(std::string_view text, std::int64_t& car, std::string& stem) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view id = text.substr(0, slash), name = text.substr(slash + 1);
    if (!digits(id) || id.size() > 18 || !photos::is_stem(name)) return false;
    std::from_chars(id.data(), id.data() + id.size(), car);
    stem = std::string(name);
    return true;
}

}  // namespace

void remove() {
    try {
        const fs::path data = paths::data_dir();
        once(data / DATA_DONE, [] { tidy_data(paths::data_dir()); });
        once(data / BACKUPS_DONE, tidy_backups);
        files::remove_abandoned_writes();
        // The cloud's work folders, and the temporaries of the installation
        // state, the logo and the sample PDFs.
        files::remove_abandoned(data);
    } catch (...) {
        // A folder that cannot be made fails what writes there, not the start.
        log::error("Složky programu nelze uklidit", std::current_exception());
    }
}

void remove_unkept_photos(Database& db) {
    try {
        files::take_abandoned(photos::PLACING, [&](std::string_view text) {
            std::int64_t car = 0;
            std::string stem;
            if (parse_placing(text, car, stem) && !db.has_photo(car, stem)) photos::remove_placed(car, stem);
            return true;
        });
    } catch (...) {
        log::error("Nedokončené fotky nelze uklidit", std::current_exception());
    }
}

}  // namespace temdix::leftovers
