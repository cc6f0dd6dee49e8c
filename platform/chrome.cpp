/*
 * Searches each folder on PATH for google-chrome-stable and then google-chrome, returning the
 * first regular, executable file found. If neither is found there, it tries one fixed install
 * path. When that fails too, the result is empty.
 */
#include "platform/chrome.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace temdix::platform {
namespace {

// The error_code overload makes a missing or unreadable path count as not runnable instead of
// throwing.
bool runnable(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_chrome() {
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "";
    for (const char* name : {"google-chrome-stable", "google-chrome"}) {
        std::size_t from = 0;
        while (from <= dirs.size()) {
            // find returns npos past the last colon, and min turns that into the string's end.
            // With "/a::/b" the entries are "/a", "" and "/b". After that, from is 7, past the
            // size of 6, so the loop stops. An empty PATH yields one empty entry.
            const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
            const std::string_view dir = dirs.substr(from, colon - from);
            // An empty entry would mean the working folder; that is no place
            // to pick a browser from.
            if (!dir.empty()) {
                const std::filesystem::path candidate = std::filesystem::path(dir) / name;
                if (runnable(candidate)) return candidate.string();
            }
            from = colon + 1;
        }
    }
    const std::filesystem::path installed = "/opt/google/chrome/chrome";
    if (runnable(installed)) return installed.string();
    return std::nullopt;
}

}  // namespace temdix::platform
