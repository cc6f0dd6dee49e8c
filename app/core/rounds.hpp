#pragma once
// Work the program does on threads of its own beside the page: the rounds
// that talk to a server (feedback and housekeeping, the update's download,
// the profile's push, the phone's cycles) and the duties that wake now and
// then (the background cycle, the day's backup). The close ends them before
// it lets go of the store and of the process-wide libraries (OpenSSL and
// libcurl, which the process's exit tears down): a round learns of its end
// at once, its server talk ends through the HTTP client (which asks
// ending_here and is woken through OnEnd), its sleeps wake, and the close
// waits a moment for its thread. What a round was to send stays in the store
// for the next one.
//
//   rounds.start("profile_push", [shop] { online::update_profile(shop); });
//   ...
//   rounds.end(std::chrono::seconds(10));  // before the store closes

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace temdix::rounds {

class Rounds {
public:
    Rounds();
    // Ends what still runs and waits for it, as end does.
    ~Rounds();
    Rounds(const Rounds&) = delete;
    Rounds& operator=(const Rounds&) = delete;

    // Runs body on a thread of its own, named for the log; false, with body
    // not run, once the end has begun. What body throws is logged, unless
    // the end has begun (a transfer the end cut short is no fault).
    bool start(std::string name, std::function<void()> body);
    // From now on no round starts, every round's transfer ends as
    // "cancelled" and every round's sleep wakes. Returns at once.
    void begin_end();
    // begin_end, then up to limit for every round's thread to end. Names
    // the rounds still running then, whose threads are left to the process:
    // its host must then end without running its exit's clean-up.
    std::vector<std::string> end(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// On a round's thread, while it lives: the end's beginning calls wake, on
// the thread that begins the end (so wake must be quick and safe from any
// thread), to rouse a wait of the round's own that sleep_for does not cover,
// such as a transfer's poll. Never called once the OnEnd is gone; on any
// other thread, never called.
class OnEnd {
public:
    explicit OnEnd(std::function<void()> wake);
    ~OnEnd();
    OnEnd(const OnEnd&) = delete;
    OnEnd& operator=(const OnEnd&) = delete;

private:
    std::shared_ptr<Rounds::State> state_;
    std::function<void()> wake_;
};

// On a round's thread: waits up to d and answers true, or false at once
// when the round's end begins. On any other thread it just waits.
bool sleep_for(std::chrono::milliseconds d);
// Whether this thread is a round whose end has begun.
bool ending_here();

}  // namespace temdix::rounds
