// Runs a downloaded installer once the program that fetched it has ended:
//   temdix-install <pid> <sha256> <installer> [<program to start again>]
// The installer's bytes are first copied into a sealed in-memory file, and
// that copy is both checked against the digest and executed. Nothing done to
// the file on disk after the copy, a rename, a link or a write in place, can
// change what runs. No shell is involved. A file larger than the program's
// own download limit is refused before any of it is copied.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"

extern char** environ;

namespace {

// Waits until the process has ended; false when it still runs after 60 s.
bool wait_for_end(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 60'000);
    ::close(fd);
    return ready == 1;
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The installer's bytes as an in-memory file that nobody can change any more,
// or -1. Not close-on-exec: a script installer is run through this descriptor,
// its interpreter reading the script from it.
int sealed_copy(const char* path) {
    const int source = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return -1;
    struct stat info{};
    // The copy lives in memory: nothing beyond what the program would ever
    // have downloaded is copied at all.
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > temdix::config::MAX_UPDATE_INSTALLER) {
        ::close(source);
        return -1;
    }
    // Kernels that know MFD_EXEC may otherwise make the copy unrunnable; older
    // ones refuse the unknown flag and run any memfd.
    int copy = static_cast<int>(::memfd_create("temdix-installer", MFD_ALLOW_SEALING | MFD_EXEC));
    if (copy < 0 && errno == EINVAL)
        copy = static_cast<int>(::memfd_create("temdix-installer", MFD_ALLOW_SEALING));
    bool ok = copy >= 0;
    std::string buffer(1 << 18, '\0');
    std::uint64_t copied = 0;
    while (ok) {
        const ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A file that grows while it is copied stops at the same limit.
        copied += static_cast<std::uint64_t>(n);
        if (copied > temdix::config::MAX_UPDATE_INSTALLER) {
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w =
                ::write(copy, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    ::close(source);
    const int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    ok = ok && ::fcntl(copy, F_ADD_SEALS, seals) == 0;
    if (!ok && copy >= 0) ::close(copy);
    return ok ? copy : -1;
}

bool digest_matches(int fd, const std::string& expected) {
    temdix::crypto::Sha256 h;
    std::string buffer(1 << 18, '\0');
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        h.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    return temdix::codec::hex(h.finish()) == expected;
}

int run_installer(int fd, const std::string& path) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        std::vector<std::string> args{path, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::fexecve(fd, argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void start_again(const std::string& program) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i)
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    char* end = nullptr;
    const long pid = std::strtol(argv[1], &end, 10);
    if (!end || *end || pid <= 0) return 2;
    if (!wait_for_end(static_cast<pid_t>(pid))) return 3;
    const int fd = sealed_copy(argv[3]);
    if (fd < 0) return 4;
    if (!digest_matches(fd, argv[2])) return 5;
    if (run_installer(fd, argv[3]) != 0) return 6;
    ::close(fd);
    if (argc == 5) start_again(argv[4]);
    return 0;
}
