#pragma once
// The program's one log: temdix.log in the data folder, appended, level INFO,
// lines as "2026-12-04 14:30:05,042 ERROR message". Safe from any thread.

#include <exception>
#include <filesystem>
#include <string_view>

namespace temdix::log {

// Opens (creating) the file for appending; until then records go to stderr.
void configure(const std::filesystem::path& file);

// The file's last record, at the program's end. A record another thread is
// writing at that moment is written first; whatever a thread the end could
// not wait for says afterwards goes to stderr, which the desktop session
// keeps, so the file ends with the end.
void last(std::string_view message);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// An ERROR record followed by the exception's type and message on the next line.
void error(std::string_view message, const std::exception& e);
void error(std::string_view message, const std::exception_ptr& e);

}  // namespace temdix::log
