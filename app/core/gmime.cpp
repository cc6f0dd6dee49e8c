#include "app/core/gmime.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace temdix::gmime {

void ready() {
    // g_mime_init counts its calls without a lock: two first uses at once on
    // two threads must not both reach it.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace temdix::gmime
