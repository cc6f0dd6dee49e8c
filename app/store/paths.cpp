/*
 * Decides where the program reads its resources and keeps data, documents, backups and its key,
 * from environment variables first and platform folders after. home() is the shared switch:
 * TEMDIX_HOME, or a preview folder when TEMDIX_NAHLED is "1", moves the data, output and key paths
 * beneath it. Data and backup folders pass through files::private_directory and the output folder
 * is created; the store, ledger and key paths are only composed.
 */
#include "app/store/paths.hpp"

#include <cstdlib>
#include <string>

#include "app/core/files.hpp"
#include "platform/folders.hpp"

#ifndef TEMDIX_SOURCE_DIR
// Left empty, resource_dir skips the source-tree step.
#define TEMDIX_SOURCE_DIR ""
#endif
#ifndef TEMDIX_DATA_FROM_BIN
// Taken relative to the executable's folder, so bin/ leads to bin/../share/temdix.
#define TEMDIX_DATA_FROM_BIN "../share/temdix"
#endif

namespace temdix::paths {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset, so callers fall back to the platform folder.
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

std::filesystem::path made(std::filesystem::path dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

// Folder names are UTF-8 in the source; say so, whatever the locale.
std::filesystem::path utf8(const char8_t* name) { return std::filesystem::path(name); }

}  // namespace

std::filesystem::path resource_dir() {
    const auto exe = platform::executable_dir();
    if (std::filesystem::is_directory(exe / "ui")) return std::filesystem::weakly_canonical(exe);
    // An installed program: bin/temdix and share/temdix/ui.
    if (const auto data = exe / TEMDIX_DATA_FROM_BIN; std::filesystem::is_directory(data / "ui"))
        return std::filesystem::weakly_canonical(data);
    const std::filesystem::path source(TEMDIX_SOURCE_DIR);
    // Returned as given, uncanonicalised; failing all checks, the executable folder is answered
    // even without ui.
    if (!source.empty() && std::filesystem::is_directory(source)) return source;
    return std::filesystem::weakly_canonical(exe);
}

bool is_preview() {
    const char* v = std::getenv("TEMDIX_NAHLED");
    return v && std::string(v) == "1";
}

std::optional<std::filesystem::path> home() {
    if (auto h = env_dir("TEMDIX_HOME")) return h;
    if (is_preview()) {
        auto local = env_dir("LOCALAPPDATA");
        // Preview without LOCALAPPDATA lands in the platform user data folder.
        return (local ? *local : platform::user_data_dir()) / "Temdix-nahled";
    }
    return std::nullopt;
}

// The data folder holds the store and the log: its owner's alone, as the
// desktop's convention for data folders asks.
std::filesystem::path data_dir() {
    if (auto h = home()) return files::private_directory(*h / "data");
    auto appdata = env_dir("APPDATA");
    return files::private_directory((appdata ? *appdata : platform::user_data_dir()) / "Temdix");
}

std::filesystem::path output_dir() {
    if (auto h = home()) return made(*h / "dokumenty");
    return made(platform::documents_dir() / "Temdix");
}

std::filesystem::path backup_dir() {
    return files::private_directory(output_dir() / utf8(u8"Zálohy"));
}

std::filesystem::path database_path() { return data_dir() / "temdix.db"; }

std::filesystem::path ledger_dir() { return data_dir() / ".under-way"; }

std::filesystem::path protect_key_file() {
    if (auto h = home()) return *h / "keys" / "protect.key";
    auto config = env_dir("XDG_CONFIG_HOME");
    // Without XDG_CONFIG_HOME this gives ~/.config/temdix/protect.key.
    return (config ? *config : platform::home_dir() / ".config") / "temdix" / "protect.key";
}

}  // namespace temdix::paths
