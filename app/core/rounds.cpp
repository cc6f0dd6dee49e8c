#include "app/core/rounds.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "app/core/log.hpp"

namespace temdix::rounds {

struct Rounds::State {
    struct Entry {
        std::string name;
        std::thread thread;
        bool done = false;
    };
    std::mutex lock;
    std::condition_variable changed;  // a round ended, or the end began
    std::atomic<bool> ending{false};
    std::list<Entry> entries;
    // The waits of rounds that the end's beginning rouses (OnEnd).
    std::list<const std::function<void()>*> wakes;

    // The threads of rounds that have ended, taken out to be joined
    // outside the lock (their last steps take it).
    std::list<Entry> take_done() {
        std::list<Entry> done;
        for (auto it = entries.begin(); it != entries.end();) {
            const auto next = std::next(it);
            if (it->done) done.splice(done.end(), entries, it);
            it = next;
        }
        return done;
    }
};

namespace {

// The rounds this thread belongs to, if it is one of theirs.
thread_local std::shared_ptr<Rounds::State> current;

void join(std::list<Rounds::State::Entry>& entries) {
    for (auto& e : entries)
        if (e.thread.joinable()) e.thread.join();
}

}  // namespace

Rounds::Rounds() : state_(std::make_shared<State>()) {}

Rounds::~Rounds() { end(std::chrono::minutes(1)); }

bool Rounds::start(std::string name, std::function<void()> body) {
    std::list<State::Entry> done;
    {
        std::lock_guard g(state_->lock);
        if (state_->ending) return false;
        done = state_->take_done();
        auto& entry = state_->entries.emplace_back();
        entry.name = std::move(name);
        // The thread finds its entry only after this lock is let go, so it
        // never marks an entry whose thread is not yet stored.
        entry.thread = std::thread([state = state_, at = &entry, name = entry.name,
                                    body = std::move(body)]() mutable {
            current = state;
            try {
                body();
            } catch (...) {
                if (!state->ending)
                    log::error("Práce na pozadí „" + name + "“ skončila chybou", std::current_exception());
            }
            // What the body holds goes while the round still counts as running.
            body = nullptr;
            current.reset();
            std::lock_guard g(state->lock);
            at->done = true;
            state->changed.notify_all();
        });
    }
    join(done);
    return true;
}

void Rounds::begin_end() {
    {
        std::lock_guard g(state_->lock);
        state_->ending = true;
        // Under the lock, so that no OnEnd goes while its wake runs.
        for (const auto* wake : state_->wakes) (*wake)();
    }
    state_->changed.notify_all();
}

OnEnd::OnEnd(std::function<void()> wake) : state_(current), wake_(std::move(wake)) {
    if (!state_) return;
    std::lock_guard g(state_->lock);
    if (state_->ending) wake_();
    state_->wakes.push_back(&wake_);
}

OnEnd::~OnEnd() {
    if (!state_) return;
    std::lock_guard g(state_->lock);
    state_->wakes.remove(&wake_);
}

std::vector<std::string> Rounds::end(std::chrono::milliseconds limit) {
    begin_end();
    std::list<State::Entry> all;
    {
        std::unique_lock g(state_->lock);
        state_->changed.wait_for(g, limit, [this] {
            for (const auto& e : state_->entries)
                if (!e.done) return false;
            return true;
        });
        all = state_->take_done();
    }
    join(all);
    std::vector<std::string> running;
    std::lock_guard g(state_->lock);
    for (auto& e : state_->entries) {
        running.push_back(e.name);
        // Its thread keeps the state alive for as long as it runs.
        if (e.thread.joinable()) e.thread.detach();
    }
    return running;
}

bool sleep_for(std::chrono::milliseconds d) {
    const std::shared_ptr<Rounds::State> state = current;
    if (!state) {
        std::this_thread::sleep_for(d);
        return true;
    }
    std::unique_lock g(state->lock);
    return !state->changed.wait_for(g, d, [&] { return state->ending.load(); });
}

bool ending_here() { return current && current->ending; }

}  // namespace temdix::rounds
