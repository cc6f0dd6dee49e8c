// The test binary's own getaddrinfo stands before the C library's for every
// library it loads (libcurl's lookup thread among them), and hands every name
// but the silent ones on to the next definition: the C library's, or a
// sanitizer's in front of it.

#include "silent_names.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace temdix::test {
namespace {

std::mutex lock;
std::condition_variable changed;
bool silent = false;
int waiting_now = 0;

bool is_silent(std::string_view name) {
    constexpr std::string_view SUFFIX = ".silent.test";
    return name.size() > SUFFIX.size() && name.ends_with(SUFFIX);
}

// The lookup of a silent name: waits while names are silent, bounded so that
// a test that forgot to end them does not keep a thread for good.
int wait_silently() {
    std::unique_lock held(lock);
    ++waiting_now;
    changed.notify_all();
    changed.wait_for(held, std::chrono::minutes(2), [] { return !silent; });
    --waiting_now;
    changed.notify_all();
    return EAI_AGAIN;
}

}  // namespace

SilentNames::SilentNames() {
    std::lock_guard held(lock);
    silent = true;
}

SilentNames::~SilentNames() {
    std::unique_lock held(lock);
    silent = false;
    changed.notify_all();
    changed.wait(held, [] { return waiting_now == 0; });
}

int SilentNames::waiting() {
    std::lock_guard held(lock);
    return waiting_now;
}

}  // namespace temdix::test

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && temdix::test::is_silent(node)) {
        bool now_silent;
        {
            std::lock_guard held(temdix::test::lock);
            now_silent = temdix::test::silent;
        }
        if (now_silent) return temdix::test::wait_silently();
    }
    return next(node, service, hints, found);
}
