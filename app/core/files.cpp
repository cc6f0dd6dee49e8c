#include "app/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace temdix::files {
namespace fs = std::filesystem;

void restrict_to_owner(const fs::path& file) {
    std::error_code ec;
    fs::permissions(file, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                    ec);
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

}  // namespace temdix::files
