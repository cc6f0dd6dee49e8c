// Page methods of vehicle photos: each joins the photo files of the photo
// store with the photo rows of the store. Files are written before their row
// and deleted after it, so a row never names files that were not finished;
// a photo whose row fails leaves no file, and one whose program is killed
// before the row's commit leaves files that the next start removes.

#include <algorithm>
#include <exception>
#include <optional>

#include "app/core/text.hpp"
#include "app/photos/clipboard.hpp"
#include "app/photos/modelphoto.hpp"
#include "app/photos/photos.hpp"
#include "app/photos/screenshot.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

constexpr const char* NOT_A_PHOTO = "Tohle se nepodařilo otevřít jako fotku. Zkuste JPG nebo PNG.";

// Dialogs on case-sensitive file systems match patterns exactly, so each
// extension is offered in both cases.
std::vector<platform::FileFilter> photo_filters() {
    platform::FileFilter f{"Fotky", {}};
    for (const char* ext : {"jpg", "jpeg", "png", "webp", "bmp"}) {
        std::string lower = ext, upper;
        for (char c : lower) upper += static_cast<char>(c - 'a' + 'A');
        f.patterns.push_back("*." + lower);
        f.patterns.push_back("*." + upper);
    }
    return {f};
}

bool car_exists(Database& db, value::Id car) {
    return !db.one("SELECT id FROM cars WHERE id = ?", {car}).is_null();
}

// The row, then the files under their names, in one transaction: whatever
// fails on the way (the row refused, the store busy, a file that cannot take
// its name) leaves neither. The vehicle is looked up again as a writer: gone
// while the image was made, its folder holds nothing anyone owns, and a later
// vehicle under the same id must not inherit it.
value::Id store_photo(Database& db, photos::NewPhoto& photo) {
    const value::Id car = photo.car();
    const std::optional<value::Id> pid = db.transaction([&]() -> std::optional<value::Id> {
        if (!car_exists(db, car)) return std::nullopt;
        const value::Id id = db.add_photo(car, photo.stem());
        photo.place();
        return id;
    });
    if (!pid) {
        photos::remove_car(car);
        throw ValueError(NOT_A_PHOTO);
    }
    photo.keep();
    return *pid;
}

// A vehicle the store does not know gets no folder: nothing is made for it.
value::Id checked_car(Database& db, const Json& car_id) {
    const value::Id car = value::to_id(car_id);
    if (!car_exists(db, car)) throw ValueError(NOT_A_PHOTO);
    return car;
}

}  // namespace

Json Api::pick_photos(const Json& car_id) {
    const Json nothing{{"ok", false}, {"added", 0}};
    if (!_window) return nothing;
    const auto chosen = _window->open_files(photo_filters(), true);
    if (chosen.empty()) return nothing;
    int added = 0, bad = 0;
    for (const auto& path : chosen) {
        // One unreadable file must not cost the others; the page only shows
        // how many failed.
        try {
            photos::NewPhoto photo = photos::prepare_file(checked_car(_db, car_id), path);
            store_photo(_db, photo);
            ++added;
        } catch (const std::exception&) {
            ++bad;
        }
    }
    return Json{{"ok", added > 0}, {"added", added}, {"bad", bad}};
}

Json Api::add_photo_data(const Json& car_id, const Json& data_url) {
    try {
        const std::string text = value::text_or_empty(data_url);
        photos::NewPhoto photo = photos::prepare_data(checked_car(_db, car_id), text);
        return Json{{"ok", true}, {"id", store_photo(_db, photo)}};
    } catch (const std::exception& e) {
        // A full or read-only disk, a store held or moved: no other photo
        // would fare better, and the shop is told so. Whatever else fails
        // is the photo's own.
        return api::refusal(db::trouble_sentence(e).value_or(NOT_A_PHOTO));
    }
}

Json Api::photo(Id pid) {
    const Json row = _db.photo(pid);
    if (row.is_null()) return nullptr;
    const std::string created = row["created_at"].get<std::string>();
    return Json{
        {"id", row["id"]},
        {"src", photos::data_url(row["car_id"].get<Id>(), row["file"].get<std::string>(), false)},
        {"main", value::truthy(row["main"])},
        {"date", api::_cz(created.substr(0, 10))}};
}

bool Api::set_main_photo(Id car_id, const Json& pid) {
    std::optional<Id> chosen;
    if (value::truthy(pid)) chosen = value::to_id(pid);
    _db.set_main_photo(car_id, chosen);
    return true;
}

bool Api::delete_photo(Id pid) {
    const Json row = _db.photo(pid);
    if (row.is_null()) return false;
    _db.delete_photo(pid);
    photos::remove(row["car_id"].get<Id>(), row["file"].get<std::string>());
    return true;
}

Json Api::model_photo(const Json& car_id) {
    if (_db.get_setting("model_photos", "1") != "1") return nullptr;
    const Json car =
        _db.one("SELECT make, model, year FROM cars WHERE id = ?", {value::to_id(car_id)});
    if (car.is_null()) return nullptr;
    Json record;
    try {
        // Of the stored year only a leading run of digits counts: "2015",
        // "2015/16" -> 2015, "15" -> 15, "" or "ca 2015" -> none.
        const std::string head = value::text_or_empty(car["year"]).substr(0, 4);
        std::optional<int> year;
        if (!head.empty() && std::all_of(head.begin(), head.end(),
                                         [](char c) { return c >= '0' && c <= '9'; }))
            year = std::stoi(head);
        record = modelphoto::fetch(text::trim(value::text_unless_null(car["make"])),
                                   text::trim(value::text_unless_null(car["model"])), year);
    } catch (...) {
        // The page draws its silhouette instead; the next call tries again.
        return nullptr;
    }
    if (!record.is_object() || record.empty()) return nullptr;
    std::vector<std::string> credit;
    for (const char* part : {"author", "license"}) {
        const std::string text = value::text_unless_null(record.value(part, Json()));
        if (!text.empty()) credit.push_back(text);
    }
    return Json{{"src", photos::jpeg_data_url(photos::read_bytes(record["file"].get<std::string>()))},
                {"credit", credit.size() == 2 ? credit[0] + ", " + credit[1]
                           : credit.empty()   ? std::string()
                                              : credit[0]},
                {"model", value::text_unless_null(record.value("model", Json()))}};
}

Json Api::capture_screen() {
    try {
        if (!_window) throw ValueError("okno není vidět");
        const std::string jpeg = screenshot::capture(*_window);
        _shot_set(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
        return Json{{"ok", true}, {"preview", photos::jpeg_data_url(jpeg)}};
    } catch (const std::exception&) {
        // The page only learns that there is no picture; an older one must
        // not ride along with the next message either.
        _shot_clear();
        return Json{{"ok", false}};
    }
}

bool Api::copy_text(const Json& text) {
    return clipboard::write_text(_window, value::text_unless_null(text));
}

std::optional<std::vector<std::uint8_t>> Api::_shot_get() {
    std::lock_guard lock(_shot_lock);
    return _shot;
}

void Api::_shot_set(std::vector<std::uint8_t> jpeg) {
    std::lock_guard lock(_shot_lock);
    _shot = std::move(jpeg);
}

void Api::_shot_clear() {
    std::lock_guard lock(_shot_lock);
    _shot.reset();
}

std::optional<std::vector<std::uint8_t>> Api::_shot_take() {
    std::lock_guard lock(_shot_lock);
    auto taken = std::move(_shot);
    _shot.reset();
    return taken;
}

void register_photo_methods(bridge::Registry<Api>& r) {
    r.add("pick_photos", &Api::pick_photos, {"car_id"});
    r.add("add_photo_data", &Api::add_photo_data, {"car_id", "data_url"});
    r.add("photo", &Api::photo, {"pid"});
    r.add("set_main_photo", &Api::set_main_photo, {"car_id", "pid"});
    r.add("delete_photo", &Api::delete_photo, {"pid"});
    r.add("model_photo", &Api::model_photo, {"car_id"});
    r.add("capture_screen", &Api::capture_screen, {});
    r.add("copy_text", &Api::copy_text, {"text"});
}

}  // namespace temdix
