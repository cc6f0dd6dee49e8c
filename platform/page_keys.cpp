#include "platform/page_keys.hpp"

#include <algorithm>

namespace temdix::platform {

PageKeys::PageKeys(std::function<std::string()> make_key,
                   std::function<void(const std::string&)> install)
    : make_key_(std::move(make_key)), install_(std::move(install)) {
    renew();
}

bool PageKeys::loaded(Load event) {
    // Until a new document stands, the page on screen is the one the user
    // sees and works with: a load that only started may yet end without one.
    if (event != Load::committed) return false;
    forget();
    // The new document takes its copy of the script when its first element
    // is made, which may come before or after the window hears of the
    // commit: it may speak with either key, and the next document gets
    // another.
    choices_ = {script_key_};
    renew();
    choices_.push_back(script_key_);
    return true;
}

void PageKeys::forget() {
    ++page_;
    page_key_.clear();
    choices_.clear();
}

bool PageKeys::admits(const std::string& key) {
    if (key.empty()) return false;
    if (!page_key_.empty()) return key == page_key_;
    if (std::find(choices_.begin(), choices_.end(), key) == choices_.end()) return false;
    page_key_ = key;
    choices_.clear();
    if (key == script_key_) renew();
    return true;
}

void PageKeys::renew() {
    script_key_ = make_key_();
    install_(script_key_);
}

}  // namespace temdix::platform
