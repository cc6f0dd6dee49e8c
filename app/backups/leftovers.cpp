#include "app/backups/leftovers.hpp"

#include <filesystem>

#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/photos/photos.hpp"
#include "app/store/paths.hpp"

namespace temdix::leftovers {
namespace fs = std::filesystem;

void remove() {
    try {
        // The installation state, the logo, the sample PDFs, the cloud work.
        const fs::path data = paths::data_dir();
        files::remove_abandoned(data);
        files::remove_abandoned_tree(photos::root());
        for (const char* own : {"modelphotos", "feedback", "updates"}) files::remove_abandoned(data / own);
        files::remove_abandoned(paths::protect_key_file().parent_path());
        const fs::path backups = paths::backup_dir();
        files::remove_abandoned(backups);
        files::remove_abandoned_tree(backups / u8"Fotky aut");
    } catch (...) {
        // A folder that cannot be made fails what writes there, not the start.
        log::error("Složky programu nelze uklidit", std::current_exception());
    }
}

}  // namespace temdix::leftovers
