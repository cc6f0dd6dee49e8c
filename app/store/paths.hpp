#pragma once
// The one place that decides where the program reads its own files and keeps
// the shop's data. Every call reads the environment again and creates the
// folder it answers when it is missing; nothing here deletes anything.

#include <filesystem>
#include <optional>

namespace temdix::paths {

// The program folder: the one holding `ui` beside the executable, the
// installed data folder (`share/temdix` beside `bin`), or the top of the
// source tree in a development build.
std::filesystem::path resource_dir();
// TEMDIX_NAHLED is exactly "1".
bool is_preview();
// TEMDIX_HOME, else the preview folder in preview mode, else none.
std::optional<std::filesystem::path> home();
std::filesystem::path data_dir();
std::filesystem::path output_dir();
// Created with mode 0700, as the data folder: it holds full copies of the store.
std::filesystem::path backup_dir();
std::filesystem::path database_path();
// The file of the per-user key that protects stored secrets; never in the data
// folder: $XDG_CONFIG_HOME/temdix (default ~/.config), or keys/ beside data
// under an alternative home. Not created here.
std::filesystem::path protect_key_file();
// The ledger of work under way (files::keep_ledger): `.under-way` in the
// data folder. Not created here.
std::filesystem::path ledger_dir();

}  // namespace temdix::paths
