#pragma once
// Where this desktop keeps per-user folders.

#include <filesystem>

namespace temdix::platform {

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();
// Per-user application data: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path user_data_dir();
// The user's Documents folder as the desktop names it, else ~/Documents.
std::filesystem::path documents_dir();
// The folder that holds the running executable.
std::filesystem::path executable_dir();

}  // namespace temdix::platform
