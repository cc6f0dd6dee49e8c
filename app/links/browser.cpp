// Opening a link: in Chrome when this computer has it, else in the desktop's
// default browser.

#include "app/links/links.hpp"
#include "platform/chrome.hpp"
#include "platform/desktop.hpp"
#include "platform/spawn.hpp"

namespace temdix::links {

std::optional<std::string> find_chrome() {
    return platform::find_chrome();
}

const Browser& system_browser() {
    static const Browser browser{
        .find_chrome = links::find_chrome,
        .start = [](const std::vector<std::string>& argv) { platform::spawn_detached(argv); },
        .open_address = platform::open_address,
    };
    return browser;
}

std::string open_in_browser(const Json& address, const Browser& browser) {
    const std::string url = clean_url(address);
    if (const auto chrome = browser.find_chrome()) {
        browser.start({*chrome, url});
        return "Chrome";
    }
    browser.open_address(url);
    return "prohlížeč";
}

}  // namespace temdix::links
