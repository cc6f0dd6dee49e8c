#pragma once
// The sample document of the look designer: the shop's own supplier data with
// a made-up customer, van and lines, so a look can be seen before it is kept.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/json.hpp"
#include "app/store/db.hpp"

namespace temdix::documents {

// The sample record of a kind, as pdfdoc::render reads it; numbered
// "<prefix> <year>/0147", issued today and due in 14 days. An unknown kind
// is refused before anything is read.
Json sample_document(Database& db, std::string_view doc_type);

// Renders the kind's sample in style (completed with the defaults, the stored
// look ignored) to vzhled-nahled-<kind>.pdf in the data folder and answers
// its first page as a PNG data URL 1100 pixels wide.
std::string render_sample(Database& db, std::string_view doc_type, const Json& style);

// One lock per file the designer writes, so that two previews or test prints
// of one kind never write the same file at once.
std::mutex& file_lock(const std::filesystem::path& file);

}  // namespace temdix::documents
