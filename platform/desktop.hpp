#pragma once
// Handing things to the desktop: a folder to the file manager, a document to
// its default application, a web address to the browser. Nothing goes through
// a shell; the path or address travels as one argument.

#include <filesystem>
#include <string>

namespace temdix::platform {

// Opens a file or folder with the desktop's default action; does not wait for
// it. Fails with the desktop's reason when nothing could be started.
void open_path(const std::filesystem::path& path);
// Opens an address (https:, mailto:, ...) in the application the desktop
// chose for it; fails like open_path.
void open_address(const std::string& uri);
// Asks the file manager, over the session bus, to show the file selected in
// its folder; false when no file manager answers.
bool show_in_file_manager(const std::filesystem::path& file);

}  // namespace temdix::platform
