// Photo rows of vehicles with their main-photo mark, and the shop's saved
// links. The image files themselves belong to the photo store.

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/values.hpp"

namespace temdix {

Json Database::car_photos(std::int64_t car_id) {
    return q("SELECT * FROM photos WHERE car_id = ? ORDER BY main DESC, id DESC", {car_id});
}

std::map<std::int64_t, std::string> Database::main_photos() {
    // One pass over every photo: the first row of each vehicle in this order
    // is its main photo, else its newest.
    const Json rows =
        q("SELECT car_id, file, main, id FROM photos ORDER BY car_id, main DESC, id DESC");
    std::map<std::int64_t, std::string> out;
    for (const Json& row : rows)
        out.try_emplace(row["car_id"].get<std::int64_t>(), row["file"].get<std::string>());
    return out;
}

std::int64_t Database::add_photo(std::int64_t car_id, std::string_view file) {
    return run("INSERT INTO photos(car_id, file, created_at) VALUES(?, ?, ?)",
               {car_id, std::string(file), db::now_iso()});
}

Json Database::photo(std::int64_t pid) {
    return one("SELECT * FROM photos WHERE id = ?", {pid});
}

bool Database::has_photo(std::int64_t car_id, std::string_view file) {
    return !one("SELECT 1 FROM photos WHERE car_id = ? AND file = ?", {car_id, std::string(file)}).is_null();
}

void Database::delete_photo(std::int64_t pid) {
    run("DELETE FROM photos WHERE id = ?", {pid});
}

void Database::set_main_photo(std::int64_t car_id, std::optional<std::int64_t> pid) {
    // Clearing and setting commit together: no reader ever sees two main
    // photos, or none halfway through a change.
    transaction([&] {
        run("UPDATE photos SET main = 0 WHERE car_id = ?", {car_id});
        if (pid && *pid != 0)
            run("UPDATE photos SET main = 1 WHERE id = ? AND car_id = ?", {*pid, car_id});
    });
}

namespace {
constexpr std::string_view LINKS =
    "SELECT id, name, url, grp, favorite, position, icon FROM links "
    "ORDER BY favorite DESC, position, name";
}  // namespace

Json Database::links() { return q(LINKS); }

void Database::links(const std::function<void(const Row& link)>& fn) { each(LINKS, {}, fn); }

namespace {

const Json& link_field(const Json& data, const char* key) {
    if (!data.is_object() || !data.contains(key))
        throw ValueError(std::string("Odkazu chybí údaj „") + key + "“.");
    return data[key];
}

}  // namespace

std::int64_t Database::save_link(const Json& data, std::optional<std::int64_t> lid) {
    const Json& name = link_field(data, "name");
    const Json& url = link_field(data, "url");
    const Json& grp = link_field(data, "grp");
    const int favorite = data.contains("favorite") && value::truthy(data["favorite"]) ? 1 : 0;
    if (lid && *lid != 0) {
        run("UPDATE links SET name = ?, url = ?, grp = ?, favorite = ? WHERE id = ?",
            {name, url, grp, favorite, *lid});
        // Without the key the stored icon stays; a null removes it.
        if (data.contains("icon"))
            run("UPDATE links SET icon = ? WHERE id = ?", {data["icon"], *lid});
        return *lid;
    }
    const Json next = one("SELECT COALESCE(MAX(position), 0) + 1 AS p FROM links");
    const Json icon = data.contains("icon") ? data["icon"] : Json(nullptr);
    return run(
        "INSERT INTO links(name, url, grp, favorite, position, icon, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        {name, url, grp, favorite, next["p"], icon, db::now_iso()});
}

void Database::delete_link(std::int64_t lid) {
    run("DELETE FROM links WHERE id = ?", {lid});
}

void Database::set_favorite(std::int64_t lid, bool on) {
    run("UPDATE links SET favorite = ? WHERE id = ?", {on ? 1 : 0, lid});
}

}  // namespace temdix
