#include "platform/folders.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace temdix::platform {
namespace {

std::filesystem::path env_path(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto home = env_path("HOME"); !home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path user_data_dir() {
    if (auto xdg = env_path("XDG_DATA_HOME"); !xdg.empty() && xdg.is_absolute()) return xdg;
    return home_dir() / ".local" / "share";
}

std::filesystem::path documents_dir() {
    // GLib reads the desktop's user-dirs file; it caches the answer, which is
    // fine for a value that only changes with a new login.
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (dir && *dir) return dir;
    return home_dir() / "Documents";
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

}  // namespace temdix::platform
