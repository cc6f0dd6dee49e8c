#pragma once
// Signed self-update. The program asks the server whether a newer version
// exists, trusts the answer only when a known key signed its manifest, fetches
// the installer the manifest names and keeps it only when its SHA-256 digest
// matches. The installer is checked again, on the very bytes that run, before
// it is started, and never through a shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "app/core/json.hpp"

namespace temdix::updater {

inline constexpr std::size_t CHUNK = 262144;
inline constexpr std::string_view DOWNLOAD_FAILED =
    "Novou verzi se nepodařilo stáhnout. Zkusíme to později.";

// A build made for release (a marker the build gives the program).
bool compiled();
// Updates may be looked for: a release build with online services on, or
// TEMDIX_UPDATE_TEST exactly "1".
bool enabled();

// Base64url with or without fill; throws when the text does not decode.
std::string _b64u(std::string_view text);
// The manifest when one trusted key signed exactly its bytes, else null.
Json _verify(std::string_view manifest_b64, std::string_view sig_b64);
// Whether server_url is this machine over plain http ("dev" keys count only then).
bool _local_server(std::string_view server_url);

// Whether offered is a later version than running: both dotted decimal
// numbers ("0.1", "1.10.2"), compared part by part, a missing part counting
// as 0. A text of any other form is never later, nor is anything later than it.
bool _newer(std::string_view offered, std::string_view running);

// {update: false}, {update: false, error: "offline" | "bad-signature"} or
// {update: true, version, notes, size}. A signed manifest of a version that
// is not later than current is not offered: a served old manifest must not
// take the shop back to a release with known faults.
Json check(std::string_view current);

// Puts a download on a thread that its owner ends at its close; false once
// that close has begun.
using Runner = std::function<bool(std::function<void()> download)>;
// False without a verified manifest; otherwise starts at most one download
// through run. A download the close ends leaves no file and counts as failed.
bool start_download(const Runner& run);
// {phase, pct, error, version}.
Json progress();
enum class Install {
    Started,   // handed to the launcher (or started once before in this run)
    NotReady,  // no checked download stands ready
    // The stored file is no longer the installer that was fetched (not a
    // regular file, or other bytes): the download counts as failed.
    Refused,
};
// Starts the ready installer once per run.
Install install(bool relaunch = true);
// The verified manifest remembered by the last successful check, or null.
Json info();

// What install starts, for tests: the launcher, and the program file to start
// again (empty: none).
struct Launch {
    std::filesystem::path launcher;
    std::vector<std::string> args;
};
void set_launch_observer(std::function<void(const Launch&)> observer);
// Forgets everything of this run (tests).
void _reset();

}  // namespace temdix::updater
