#pragma once
// The program's window: a GTK window holding one WebKit view that shows the
// page from the program's `ui` folder and gives it a script object whose
// functions reach the back end. Create it and run it on the main thread; every
// other operation is safe from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.hpp"
#include "app/core/json_text.hpp"
#include "platform/window.hpp"

namespace temdix::platform {

// The name of the page's script object: window.temdix.
inline constexpr const char* SCRIPT_OBJECT = "temdix";

struct WindowOptions {
    std::string title;
    // The HTML file shown; while it is missing, a Czech notice naming it.
    // Its folder is the only place the window may show pages from, and the
    // only origin whose calls reach the back end.
    std::filesystem::path page;
    int width = 1440;
    int height = 920;
    int min_width = 1100;
    int min_height = 700;
    std::string background = "#E9ECF1";
    bool maximized = true;
    std::optional<std::filesystem::path> icon;
    // Web-view storage; created when missing. Browsing stays private, so the
    // engine keeps no page data from one run to the next.
    std::filesystem::path storage;
    // Languages the page is told the user prefers, most preferred first.
    std::vector<std::string> languages;
    // How long a long list waits for the page to ask for its next piece;
    // then it is dropped and the call fails.
    std::chrono::milliseconds piece_wait{std::chrono::seconds(30)};
};

// What the page's script object offers: its functions, by name, and how one
// call is answered: with the result, whose JSON text the page reads back. A
// long list written for the page (JsonWriter::page_list) travels in pieces,
// each sent while the rest is still being written. call runs on a worker
// thread of its own, several at once; what it throws rejects that call with
// the exception's message.
struct ScriptBridge {
    std::vector<std::string> methods;
    std::function<Answer(const std::string& method, const Json& args)> call;
};

// Readies the toolkit on the main thread; false when there is no display.
// Safe to call again.
bool init_gui();
// A modal error message with the program's title; does nothing without a
// display. For failures that end the program before or after its window.
void show_error(const std::string& headline, const std::string& detail);

// Serves only the page load it shows: each load's script object sends a key
// of its own, and what comes without it (other frames, a page that a reload
// replaced) is refused; a list still being written for a load that ended
// stops. A load that brings no new document (a download, a failure) leaves
// the page on screen as it was. A web process that ends without the program asking loads the page
// again, once in a short while.
class WebViewWindow final : public Window {
  public:
    // Builds the window and starts loading the page; it shows with run().
    // Fails when the toolkit cannot start.
    WebViewWindow(WindowOptions options, ScriptBridge bridge);
    ~WebViewWindow() override;
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Runs on the window's thread when the window is about to close, in the
    // order added; the close goes on after all of them, whatever they throw.
    void on_closing(std::function<void()> handler);
    // Shows the window and runs the event loop until the window has closed.
    void run();

    Json evaluate(const std::string& script) override;
    std::vector<std::filesystem::path> open_files(const std::vector<FileFilter>& filters,
                                                  bool multiple) override;
    std::optional<std::filesystem::path> save_file(const std::string& proposed_name,
                                                   const std::vector<FileFilter>& filters) override;
    void close() override;
    // The capture waits at most 5 s for the window's loop and fails on the
    // window's own thread, which could only wait for itself; the clipboard
    // waits at most 0.5 s.
    Frame capture_frame() override;
    bool set_clipboard_text(const std::string& text) override;
    // How many long lists are on their way to the page.
    std::size_t kept_answers() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace temdix::platform
