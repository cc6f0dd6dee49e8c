#pragma once
// Which page load the window serves. Every frame of the page can post to the
// window's channels, so the script object of each document of the top frame
// carries a key of its own, and only the page on screen is answered: a call
// without its key (another frame, a page that a new document replaced) is
// refused, and an answer made for a replaced page is dropped. The window's
// thread only; no WebKit here, so the rules can be tried without a window.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace temdix::platform {

class PageKeys {
  public:
    // What the web view tells of a load of its top frame, in its own order:
    // started, perhaps redirected, committed once a new document stands,
    // finished. A load that never commits (a download, a failure, a load
    // cancelled) ends with finished alone.
    enum class Load { started, redirected, committed, finished };

    // make_key draws a fresh key no page can guess. install puts a key into
    // the script that the next document of the top frame gets; it runs with
    // the first key before the constructor returns, and with each new one.
    PageKeys(std::function<std::string()> make_key,
             std::function<void(const std::string&)> install);

    // True when a new document replaced the page on screen: its calls and the
    // answers meant for it are of no account from now on.
    bool loaded(Load event);
    // The page on screen went without a new document (its web process
    // ended); nothing is admitted until the next one commits.
    void forget();
    // Whether a message with this key comes from the page on screen. The
    // document's first message settles which of the keys it may hold is its.
    bool admits(const std::string& key);
    // The number of the page on screen; an answer made for another is
    // dropped.
    std::uint64_t page() const { return page_; }

  private:
    void renew();

    std::function<std::string()> make_key_;
    std::function<void(const std::string&)> install_;
    std::uint64_t page_ = 0;
    // The shown page's key, decided by its first message; until then either
    // key its document can hold: the script's when it committed, or the next
    // one, should the script be replaced before the document took its copy.
    std::string page_key_;
    std::vector<std::string> choices_;
    // The key in the script that the next document of the top frame gets.
    std::string script_key_;
};

}  // namespace temdix::platform
