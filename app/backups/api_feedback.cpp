/*
 * Takes feedback from the page and later delivers it to the server. send_feedback checks the kind
 * and text, stores a row in the feedback table and, when asked, saves the held screen capture
 * beside it as "<id>.jpg"; it then starts a background round that runs server_housekeeping.
 * server_housekeeping runs one pass at a time: it updates the shop profile, sends a batch of
 * unsent rows, marks accepted ones sent, uploads and deletes their captures, and then runs the
 * day's cloud backup if one is due. Both are exposed to the page by register_feedback_methods.
 */
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/core/clock.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/text.hpp"
#include "app/net/online.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;

// The only kinds accepted; any other kind, or a non-string one, makes send_feedback return false
// before anything is stored.
constexpr std::array<std::string_view, 4> KINDS{"bug", "idea", "question", "other"};
// Rows per housekeeping pass, oldest id first; the rest wait for a later pass.
constexpr std::size_t MAX_BATCH = 20;

fs::path feedback_dir() { return paths::data_dir() / "feedback"; }

std::string today() { return clock::iso_date(clock::today()); }

void save_capture(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    try {
        files::write_whole(file, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    } catch (const std::system_error&) {
        // Only a std::system_error becomes this message naming the file; other exceptions pass
        // through unchanged.
        throw ValueError("Snímek obrazovky se nepodařilo uložit do " + file.string() + ".");
    }
}

}  // namespace

bool Api::send_feedback(const Json& kind, const Json& text, const Json& contact, const Json& screen,
                        const Json& shot) {
    const std::string k = kind.is_string() ? kind.get<std::string>() : std::string();
    if (std::find(KINDS.begin(), KINDS.end(), k) == KINDS.end()) return false;
    const std::string body = text::trim(value::text_or_empty(text));
    // Length is taken after trimming, so "  ab " counts as 2 and is refused.
    if (text::length(body) < 3) return false;

    // Text is cut to 4000, contact to 200 and screen to 40; created_at holds only the date.
    const std::int64_t id = _db.run(
        "INSERT INTO feedback (kind, text, contact, screen, created_at) VALUES (?, ?, ?, ?, ?)",
        {k, text::cut(body, 4000), text::cut(value::text_unless_null(contact), 200),
         text::cut(value::text_unless_null(screen), 40), today()});
    std::optional<std::vector<std::uint8_t>> capture = _shot_take();
    // A file is written only for a truthy shot with a non-empty capture, and it is named after the
    // new row, e.g. row 17 gives "17.jpg", the one name housekeeping later accepts.
    if (value::truthy(shot) && capture && !capture->empty()) {
        const std::string name = std::to_string(id) + ".jpg";
        try {
            files::private_directory(feedback_dir());
            save_capture(feedback_dir() / name, *capture);
            _db.run("UPDATE feedback SET shot = ? WHERE id = ?", {name, id});
        } catch (...) {
            // The feedback row inserted above stays in place without a shot name, and the error
            // still reaches the page.
            _shot_set(std::move(*capture));  // kept for another try
            throw;
        }
    }
    // A round the close ends at once, its transfers cut short: the message
    // stays queued in the store for the next round, which the server takes
    // by the messages' ids.
    _start_round("server_housekeeping", [this] {
        // Errors are swallowed so the round itself never fails; rows left unsent are picked up by
        // the next pass.
        try {
            server_housekeeping();
        } catch (...) {
        }
    });
    return true;
}

std::int64_t Api::server_housekeeping() {
    // A second caller, from the page or another round, waits here until the running pass ends.
    std::lock_guard run_alone(_housekeeping_lock);
    // If the profile update throws, this pass sends nothing.
    online::update_profile(_shop_profile(), _stats());

    const Json rows = _db.q(
        "SELECT id, kind, text, contact, screen, shot FROM feedback WHERE sent_at IS NULL "
        "ORDER BY id LIMIT ?",
        {static_cast<std::int64_t>(MAX_BATCH)});
    Json items = Json::array();
    for (const Json& row : rows)
        items.push_back({{"id", row["id"]},
                         {"kind", row["kind"]},
                         {"text", row["text"]},
                         {"contact", row["contact"]},
                         {"screen", row["screen"]}});
    // Each accepted entry pairs the local row id with the server's id for it.
    const auto accepted = online::send_feedback(items, APP_VERSION);

    for (const auto& [local, sid] : accepted) {
        _db.run("UPDATE feedback SET sent_at = ? WHERE id = ?", {today(), local});
        const Json row = _db.one("SELECT shot FROM feedback WHERE id = ?", {local});
        const std::string shot = row.is_object() ? value::text_or_empty(row["shot"]) : "";
        // A server id that is null, 0 or "" counts as missing: the row is still marked sent, but
        // its capture is neither uploaded nor deleted.
        const bool has_sid = !sid.is_null() && sid != Json(0) && sid != Json("");
        // Only the row's own file is ever read: a restored store could name
        // any path here.
        if (shot != std::to_string(local) + ".jpg" || !has_sid) continue;
        const fs::path file = feedback_dir() / shot;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A read failure other than reaching the end throws and leaves later accepted rows
        // unprocessed, although the rows already updated stay marked.
        if (!in && !in.eof()) throw std::runtime_error("Snímek " + file.string() + " nelze přečíst.");
        // The capture is deleted only after the server takes it; a failed delete is ignored
        // through ec.
        if (online::send_feedback_shot(sid, bytes)) fs::remove(file, ec);
    }

    // Cloud backup defaults to on; a cloud_last not starting with today's date means none
    // succeeded today, and the result of the call is not used.
    if (_db.get_setting("cloud_backup", "1") != "0" &&
        !_db.get_setting("cloud_last").starts_with(today()))
        cloud_backup_now();
    return static_cast<std::int64_t>(accepted.size());
}

void register_feedback_methods(bridge::Registry<Api>& r) {
    // contact and screen default to "", and shot to false.
    r.add("send_feedback", &Api::send_feedback,
          {"kind", "text", {"contact", ""}, {"screen", ""}, {"shot", false}});
    r.add("server_housekeeping", &Api::server_housekeeping, {});
}

}  // namespace temdix
