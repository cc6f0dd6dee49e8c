#pragma once
// The command-line programs a shop's own script would use for the same work,
// run as a pipeline the way a shell runs "a | b < in > out", without a shell.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace temdix::bench {

// Whether name is a program on PATH.
inline bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= rest.size();) {
        const std::size_t to = std::min(rest.find(':', from), rest.size());
        if (access((rest.substr(from, to - from) + "/" + name).c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

// Runs the stages with each one's output feeding the next; the first reads
// `in`, the last writes `out`, every stage's errors go nowhere. True when
// every stage exits with 0.
inline bool run_pipeline(std::vector<std::vector<std::string>> stages,
                         const std::filesystem::path& in, const std::filesystem::path& out) {
    const int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in_fd < 0 || out_fd < 0) {
        if (in_fd >= 0) close(in_fd);
        if (out_fd >= 0) close(out_fd);
        return false;
    }
    std::vector<pid_t> pids;
    int read_end = in_fd;
    bool started = true;
    for (std::size_t i = 0; i < stages.size() && started; ++i) {
        int pipe_fds[2] = {-1, -1};
        const bool last = i + 1 == stages.size();
        if (!last && pipe2(pipe_fds, O_CLOEXEC) != 0) {
            started = false;
            break;
        }
        const int write_end = last ? out_fd : pipe_fds[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, read_end, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, write_end, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : stages[i]) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (started) pids.push_back(pid);
        close(read_end);
        if (!last) close(pipe_fds[1]);
        read_end = last ? -1 : pipe_fds[0];
    }
    if (read_end >= 0) close(read_end);
    close(out_fd);
    bool ok = started;
    for (const pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

// One program, its standard output into out.
inline bool run_program(std::vector<std::string> args, const std::filesystem::path& out = "/dev/null") {
    return run_pipeline({std::move(args)}, "/dev/null", out);
}

// The first "convert" on PATH that really is ImageMagick (a stand-in of the
// same name may come earlier).
inline std::optional<std::filesystem::path> imagemagick_convert() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string dirs = path;
    const std::filesystem::path version =
        std::filesystem::temp_directory_path() / ("temdix-convert-version-" + std::to_string(getpid()));
    std::optional<std::filesystem::path> found;
    for (std::size_t start = 0; start <= dirs.size() && !found;) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "convert";
        start = end + 1;
        if (access(candidate.c_str(), X_OK) != 0 || !run_program({candidate.string(), "-version"}, version))
            continue;
        std::ifstream in(version);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("ImageMagick") != std::string::npos) found = candidate;
    }
    std::error_code ec;
    std::filesystem::remove(version, ec);
    return found;
}

}  // namespace temdix::bench
