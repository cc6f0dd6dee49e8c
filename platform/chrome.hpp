#pragma once
// Where this computer keeps the Chrome browser, if it has one.

#include <optional>
#include <string>

namespace temdix::platform {

// google-chrome-stable, then google-chrome, on PATH; then the path the
// vendor's package installs to. Looked up afresh on every call.
std::optional<std::string> find_chrome();

}  // namespace temdix::platform
