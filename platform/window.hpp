#pragma once
// What the program needs of the window that shows the page. The real one lives
// on GTK and WebKit; tests and the bridge driver run with none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.hpp"

namespace temdix::platform {

// One picture of the page as the window shows it: rows from the top down, each
// pixel four bytes in the order blue, green, red and one that means nothing.
struct Frame {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from the start of one row to the next
    std::string pixels;
};

struct FileFilter {
    std::string name;                   // "Obrázky"
    std::vector<std::string> patterns;  // "*.jpg", "*.JPG"
};

class Window {
public:
    virtual ~Window() = default;

    // Runs a script in the page once it is ready and answers its value; safe
    // from any thread. Fails when the script throws.
    virtual Json evaluate(const std::string& script) = 0;
    // Open-file dialog; empty when cancelled.
    virtual std::vector<std::filesystem::path> open_files(const std::vector<FileFilter>& filters,
                                                          bool multiple) = 0;
    // Save-file dialog with a proposed name; none when cancelled.
    virtual std::optional<std::filesystem::path> save_file(const std::string& proposed_name,
                                                           const std::vector<FileFilter>& filters) = 0;
    // Closes the window as if the user had.
    virtual void close() = 0;
    // The page as the window shows it now; without area when there is nothing
    // to take (a host without a screen). Fails when the picture does not come.
    virtual Frame capture_frame() { return {}; }
    // Puts the text on the desktop's clipboard; false when it cannot be put
    // there (no screen, or no answer in time).
    virtual bool set_clipboard_text(const std::string& text) {
        (void)text;
        return false;
    }
};

}  // namespace temdix::platform
