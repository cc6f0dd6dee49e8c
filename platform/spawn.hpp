#pragma once
// Starting another program: always from an argument vector, never through a
// shell, so nothing in an argument is read as a command. The program does not
// wait for the child and keeps no hold on it.

#include <string>
#include <sys/types.h>
#include <vector>

namespace temdix::platform {

// Starts argv[0] (searched on PATH when it holds no "/") with the arguments
// argv[1..], in a session of its own, with default signal handling, standard
// input, output and error on /dev/null and no other descriptor of ours. A
// background thread reaps it when it ends, so no zombie stays behind.
// Answers the child's process id; fails with a runtime_error (one Czech
// sentence with the system's reason) when it cannot be started.
pid_t spawn_detached(const std::vector<std::string>& argv);

}  // namespace temdix::platform
