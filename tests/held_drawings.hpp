#pragma once
// Holds document renders inside their turn, for checks of what waits on them.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/documents/documents.hpp"

namespace temdix::test {

// While this lives, every document render stops in its turn, just before
// drawing, until release() (or the end of the scope) lets them all go on.
class HeldDrawings {
public:
    HeldDrawings() {
        documents::on_drawing([gate = gate_](std::int64_t) {
            std::unique_lock lock(gate->lock);
            gate->opened.wait(lock, [&] { return gate->open; });
        });
    }
    ~HeldDrawings() {
        release();
        documents::on_drawing(nullptr);
    }
    HeldDrawings(const HeldDrawings&) = delete;
    HeldDrawings& operator=(const HeldDrawings&) = delete;

    void release() {
        std::lock_guard lock(gate_->lock);
        gate_->open = true;
        gate_->opened.notify_all();
    }

private:
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    // Shared with the hook: a render that took it before the end still finds it.
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace temdix::test
