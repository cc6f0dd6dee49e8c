#include "app/backups/leftovers.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/photos/photos.hpp"
#include "app/store/db.hpp"
#include "app/store/db_file.hpp"
#include "app/store/paths.hpp"

namespace temdix::leftovers {
namespace fs = std::filesystem;

namespace {

// The markers of the two parts of the once pass, in the data folder.
constexpr const char* DATA_DONE = ".tidied-data";
constexpr const char* BACKUPS_DONE = ".tidied-backups";
// Builds before work folders were noted in the ledger left them for every
// start's sweep of the data folder's top, which a data folder whose own part
// is done already gets once more.
constexpr const char* WORK_DONE = ".tidied-work";
// The build before this one made a few names of its own in the data folder
// readable to others after its own once pass had run: the next start makes
// them private once more (after a first walk they are private already).
constexpr const char* MADE_DONE = ".tidied-made";

// Every kind of the ledger's entries that the program notes, with what puts
// right the work of a killed holder where the start's sweep does: a new kind
// is added here. Those with a mend are taken at each start, in one listing
// of the ledger with the reserve's refill (remove). A photo's need the store
// and are taken once it has opened (remove_unkept_photos). The store's own
// are taken by the store itself when it opens (app/store/db_file.cpp), as
// only it knows which of its files a killed program's entry still names.
struct Kind {
    std::string_view kind;
    std::function<bool(std::string_view text)> mend;
};

std::vector<Kind> kinds() {
    std::vector<Kind> all;
    // A PendingFile's and a WorkFolder's, each also in its form for a folder
    // that is a mount point.
    for (files::Mend& m : files::abandoned_writes()) all.push_back({m.kind, std::move(m.mend)});
    all.push_back({photos::PLACING, {}});
    // The store's file and its log.
    all.push_back({store::NOTE_KIND, {}});
    all.push_back({store::LOG_NOTE_KIND, {}});
    return all;
}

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

// The data folder and everything in it become private, in one walk that also
// finds the temporaries and work folders older builds left in the folders
// the program writes whole files into: the data folder's top, the photo
// folders at any depth, the model photos, feedback and downloaded updates.
// Others (the web engine's own folders) may hold names of that form that are
// not the program's. The key file's folder lies elsewhere.
void tidy_data(const fs::path& data) {
    const std::set<fs::path> own{data, data / "modelphotos", data / "feedback", data / "updates"};
    std::set<fs::path> photo_folders{photos::root()};
    std::vector<fs::path> found;
    files::make_private_tree(data, [&](const fs::path& entry, fs::file_type type) {
        const fs::path folder = entry.parent_path();
        const bool in_photos = photo_folders.contains(folder);
        if (!in_photos && !own.contains(folder)) return;
        if (files::leftover_name(entry.filename().string())) found.push_back(entry);
        else if (in_photos && type == fs::file_type::directory) photo_folders.insert(entry);
    });
    files::remove_unnoted(found);
    files::remove_abandoned(paths::protect_key_file().parent_path());
}

// The names the build before made readable to others after its own once
// pass, in the data folder's top: looked at by name, nothing walked.
void tidy_made(const fs::path& data) {
    for (const char* folder : {"modelphotos", "feedback", "webview"}) files::make_private(data / folder);
    for (const pdfdoc::Label& kind : pdfdoc::TITLES)
        for (const char* look : {"zkusebni-doklad-", "vzhled-nahled-"})
            files::make_private(data / (std::string(look) + std::string(kind.key) + ".pdf"));
}

// The backup folder where the program made it and, in it, only what the
// program writes there: its timed backups and the photo mirror's layout. A
// backup folder that is a link the shop made leads to a folder of the shop's
// own, perhaps a shared disk's root, whose rights are the shop's to choose:
// what the program writes in it is private in any case. Each folder is
// listed once, for its rights and its leftovers alike, and only what has
// rights of group or others is changed.
void tidy_backups() {
    const fs::path backups = paths::backup_dir();
    if (own_type(backups) == fs::file_type::directory) files::make_private(backups);
    const fs::path mirror = backups / u8"Fotky aut";
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (files::leftover_name(name)) found.push_back(it->path());
        else if (timed_backup_name(name) && own_type(it->path()) == fs::file_type::regular)
            files::make_private(it->path());
    }
    // Not read: the part waits for a start that can read it.
    if (ec) throw fs::filesystem_error("cannot list", backups, ec);
    if (own_type(mirror) == fs::file_type::directory) {
        files::make_private(mirror);
        files::walk(mirror, [&](const fs::path& entry, fs::file_type own) {
            const std::string name = entry.filename().string();
            const bool car_folder = entry.parent_path() == mirror;
            if (files::leftover_name(name)) {
                found.push_back(entry);
                return false;
            }
            if (car_folder) {
                if (own != fs::file_type::directory || !digits(name)) return false;
                files::make_private(entry);
                return true;
            }
            if (own == fs::file_type::regular && photo_file_name(name)) files::make_private(entry);
            return false;
        });
    }
    files::remove_unnoted(found);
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

}  // namespace

void remove() {
    try {
        const fs::path data = paths::data_dir();
        once(data / DATA_DONE, [] { tidy_data(paths::data_dir()); });
        once(data / MADE_DONE, [] { tidy_made(paths::data_dir()); });
        once(data / BACKUPS_DONE, tidy_backups);
        once(data / WORK_DONE, [] { files::remove_abandoned(paths::data_dir()); });
        // Only what the ledger names: a sweep by names could take the
        // temporary of another program that has made it and not yet locked
        // it, and would list folders that grow with the shop.
        std::vector<files::Mend> at_start;
        for (Kind& k : kinds())
            if (k.mend) at_start.push_back({k.kind, std::move(k.mend)});
        files::take_abandoned_and_refill(at_start);
    } catch (...) {
        // A folder that cannot be made fails what writes there, not the start.
        log::error("Složky programu nelze uklidit", std::current_exception());
    }
}

void remove_unkept_photos(Database& db) {
    try {
        files::take_abandoned(photos::PLACING, [&](std::string_view text) {
            if (const auto placed = photos::placed_by(text); placed && !db.has_photo(placed->car, placed->stem))
                return photos::remove_placed(placed->car, placed->stem);
            return true;
        });
    } catch (...) {
        log::error("Nedokončené fotky nelze uklidit", std::current_exception());
    }
}

}  // namespace temdix::leftovers
