#include "app/core/config.hpp"

#include <mutex>

#ifndef TEMDIX_SERVER_URL
#define TEMDIX_SERVER_URL ""
#endif

namespace temdix::config {
namespace {

std::mutex mutex;

Endpoints& current() {
    static Endpoints e{.server_url = TEMDIX_SERVER_URL};
    return e;
}

}  // namespace

Endpoints endpoints() {
    std::lock_guard lock(mutex);
    return current();
}

void set_endpoints(Endpoints e) {
    std::lock_guard lock(mutex);
    current() = std::move(e);
}

namespace {
Mail& current_mail() {
    static Mail m;
    return m;
}
}  // namespace

Mail mail() {
    std::lock_guard lock(mutex);
    return current_mail();
}

void set_mail(Mail m) {
    std::lock_guard lock(mutex);
    current_mail() = std::move(m);
}

}  // namespace temdix::config
