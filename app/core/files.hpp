#pragma once

#include <filesystem>

// The shop's own files (the store, its journals, the log, the backups) hold
// its customers; no other local user may read them.
namespace temdix::files {

// Takes every right away from group and others; a missing file stays missing
// and a file that cannot be changed stays as it is.
void restrict_to_owner(const std::filesystem::path& file);

// As restrict_to_owner, and a missing file is created empty with mode 0600,
// so it never exists with wider rights. Failures are left to whoever opens
// the file next.
void create_private(const std::filesystem::path& file);

// Creates the folder with its missing parents, the folder itself with mode
// 0700; an existing folder is left as it is. Fails as create_directories does.
std::filesystem::path private_directory(const std::filesystem::path& dir);

}  // namespace temdix::files
