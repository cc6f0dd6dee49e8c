#pragma once
// The cloud backups and restores under way, so that the program's close can
// end them: a run takes minutes on a large store, and one the process simply
// left behind at its end would keep its work folder until the next start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace temdix::cloudbackup {

class Run;

class Runs {
public:
    Runs() = default;
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // Every run under way ends at its next step (a slice of the store's
    // copy, a piece of a file, a moment of a transfer) and removes its work;
    // a run that would begin later ends at once. Answers whether all had
    // ended within limit.
    bool stop(std::chrono::milliseconds limit);

private:
    friend class Run;
    std::mutex lock_;
    std::condition_variable ended_;
    int running_ = 0;
    std::atomic<bool> stopping_{false};
};

// What a run ended by Runs::stop throws; nothing of its work is left.
class Stopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace temdix::cloudbackup
