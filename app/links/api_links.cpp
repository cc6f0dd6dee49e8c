// The links tab: saved links with their icons, opening them, and the
// vehicles offered for a parts search.

#include <cstdlib>
#include <set>

#include "app/core/clock.hpp"
#include "app/core/files.hpp"
#include "app/core/json_text.hpp"
#include "app/core/text.hpp"
#include "app/links/links.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

using value::Id;

// Group given to a link saved with a blank group.
constexpr std::string_view DEFAULT_GROUP = "Ostatní";
// Cap on how many vehicles parts_cars answers.
constexpr std::size_t PARTS_CARS = 6;
// How many recent customers' cars fill the list when there is no search text.
constexpr std::int64_t RECENT_OWNERS = 4;

using value::member;

// Icon column as raw bytes: a binary blob is copied out, a string is taken as is, anything else
// (null) gives "".
std::string bytes_of(const Json& stored) {
    if (stored.is_binary()) {
        const auto& b = stored.get_binary();
        return std::string(b.begin(), b.end());
    }
    return stored.is_string() ? stored.get<std::string>() : std::string();
}

// Non-string values such as null read as "", so concatenating and searching never throws.
std::string stored_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The vehicle as the picker lists it.
Json picked_car(Database& db, const Json& car) {
    // at() throws for a car without customer_id; a customer that is not found leaves the owner
    // name empty.
    const Json owner = db.customer(car.at("customer_id").get<Id>());
    return Json{{"id", car.at("id")},
                {"name", text::trim(stored_text(car["make"]) + " " + stored_text(car["model"]))},
                {"spz", car["spz"]},
                {"vin", car["vin"]},
                {"owner", owner.is_null() ? std::string() : stored_text(owner["name"])}};
}

}  // namespace

Answer Api::links() {
    JsonWriter out = JsonWriter::page_list();
    out.begin_array();
    // Rows stream straight into the writer; the indices follow the query's column order, and
    // column 5 is never read.
    _db.links([&](const Row& row) {
        static constexpr int ID = 0, NAME = 1, URL = 2, GRP = 3, FAVORITE = 4, ICON = 6;
        out.begin_object();
        row.write(out.key("id"), ID);
        row.write(out.key("name"), NAME);
        row.write(out.key("url"), URL);
        out.key("host").string(links::suggest_name(row.is_text(URL) ? row.text(URL) : ""));
        row.write(out.key("grp"), GRP);
        // Only a stored value equal to 1 counts as favorite.
        out.key("favorite").boolean(row.value(FAVORITE) == 1);
        out.key("icon").string(links::data_url(bytes_of(row.value(ICON))));
        out.end_object();
    });
    return out.end_array().answer();
}

// A null form counts as empty; any other non-object throws. Bad URLs and icons come back as
// refusals, not exceptions.
Json Api::save_link(const Json& form_arg, std::optional<Id> lid) {
    if (!form_arg.is_null() && !form_arg.is_object())
        throw ValueError("Údaje odkazu nemají podobu záznamu.");
    const Json form = form_arg.is_object() ? form_arg : Json::object();
    std::string url;
    try {
        url = links::clean_url(member(form, "url"));
    } catch (const links::LinkError& e) {
        return api::refusal(e.what());
    }
    std::string name = text::trim(value::text_or_empty(member(form, "name")));
    // A blank name is suggested from the cleaned URL, never from the raw input.
    if (name.empty()) name = links::suggest_name(url);
    std::string grp = text::trim(value::text_or_empty(member(form, "grp")));
    if (grp.empty()) grp = DEFAULT_GROUP;

    Json data{{"name", name}, {"url", url}, {"grp", grp},
              {"favorite", value::truthy(member(form, "favorite"))}};
    // The icon is written only when the form has the key; a key whose data URL yields no picture
    // stores null.
    if (form.contains("icon")) {
        try {
            const auto png = links::from_data_url(form["icon"]);
            data["icon"] = png ? Json::binary(std::vector<std::uint8_t>(png->begin(), png->end()))
                               : Json(nullptr);
        } catch (const links::LinkError& e) {
            return api::refusal(e.what());
        }
    }
    // A missing lid or a lid of 0 saves a new link.
    const Id id = _db.save_link(data, lid && *lid != 0 ? lid : std::nullopt);
    return Json{{"ok", true}, {"id", id}};
}

std::string Api::link_icon(const Json& url) {
    // Whatever stands in the way (an invalid address, the network, a broken
    // picture) the page simply shows no icon.
    try {
        const auto png = links::fetch_icon(links::clean_url(url));
        return png ? links::data_url(*png) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

std::string Api::link_suggest(const Json& url) {
    try {
        return links::suggest_name(links::clean_url(url));
    } catch (const links::LinkError&) {
        return {};
    }
}

std::string Api::pick_link_icon() {
    // Without a window there is no file dialog, so no icon.
    if (!_window) return {};
    const auto chosen =
        _window->open_files({{"Obrázky", {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.ico"}}}, false);
    // A cancelled dialog answers "".
    if (chosen.empty()) return {};
    try {
        // A chosen icon may be no more than a fetched one.
        return links::data_url(
            links::to_png(files::read_chosen(chosen.front(), links::MAX_ICON_BYTES)).png);
    } catch (const std::exception&) {
        return {};
    }
}

bool Api::delete_link(Id lid) {
    _db.delete_link(lid);
    return true;
}

bool Api::favorite_link(Id lid, bool on) {
    _db.set_favorite(lid, on);
    return true;
}

std::string Api::open_url(const Json& url) {
    // With TEMDIX_NO_OPEN set to "1" nothing is opened and "test" is answered.
    if (const char* off = std::getenv("TEMDIX_NO_OPEN"); off && std::string_view(off) == "1")
        return "test";
    try {
        // Only LinkError becomes ""; other exceptions propagate to the caller.
        return links::open_in_browser(url);
    } catch (const links::LinkError&) {
        return {};
    }
}

// With text, each customer found contributes its cars whose make, model, plate or VIN match.
// Failing that, it contributes all its cars when its name or phone matches. Without text, today's
// appointment cars come first, then the recent owners' cars, duplicates dropped. At most
// PARTS_CARS survive.
Json Api::parts_cars(const Json& text_arg) {
    const std::string query = text::trim(value::text_or_empty(text_arg));
    std::vector<Json> cars;
    if (!query.empty()) {
        const std::string needle = db::plain(query);
        for (const Json& found : _db.search(query)) {
            const Id cid = found.at("id").get<Id>();
            const Json customer = _db.customer(cid);
            const Json own = _db.customer_cars(cid);
            std::vector<Json> matching;
            for (const Json& car : own) {
                // Joined without separators, so a match can span fields: make "Ford" and model
                // "Transit" match "dtra".
                const std::string fields = stored_text(car["make"]) + stored_text(car["model"]) +
                                           stored_text(car["spz"]) + stored_text(car["vin"]);
                if (db::plain(fields).find(needle) != std::string::npos) matching.push_back(car);
            }
            if (!matching.empty()) {
                cars.insert(cars.end(), matching.begin(), matching.end());
            } else if (!customer.is_null() &&
                       db::plain(stored_text(customer["name"]) + stored_text(customer["phone"]))
                               .find(needle) != std::string::npos) {
                cars.insert(cars.end(), own.begin(), own.end());
            }
        }
    } else {
        std::set<Id> taken;
        for (const Json& appointment : _db.appointments_on(clock::iso_date(clock::today()))) {
            const Json& car_id = appointment["car_id"];
            // Appointments without an integer car, or with car 0, are skipped.
            if (!car_id.is_number_integer() || car_id.get<Id>() == 0) continue;
            if (taken.contains(car_id.get<Id>())) continue;
            Json car = _db.car(car_id.get<Id>());
            if (car.is_null()) continue;
            // A car id is marked taken only once the car exists, so a missing car does not block a
            // later one.
            taken.insert(car_id.get<Id>());
            cars.push_back(std::move(car));
        }
        for (const Json& recent : _db.recent_customers(RECENT_OWNERS))
            for (const Json& car : _db.customer_cars(recent.at("id").get<Id>()))
                if (taken.insert(car.at("id").get<Id>()).second) cars.push_back(car);
    }
    // Truncated before picked_car, so the owner lookup runs only for the cars kept.
    if (cars.size() > PARTS_CARS) cars.resize(PARTS_CARS);
    Json out = Json::array();
    for (const Json& car : cars) out.push_back(picked_car(_db, car));
    return out;
}

// Registers each bridge method with its parameter names; pairs give a default, and bare names
// (lid, on) give none.
void register_link_methods(bridge::Registry<Api>& r) {
    r.add("links", &Api::links, {});
    r.add("save_link", &Api::save_link, {{"form", nullptr}, {"lid", nullptr}});
    r.add("link_icon", &Api::link_icon, {{"url", ""}});
    r.add("link_suggest", &Api::link_suggest, {{"url", ""}});
    r.add("pick_link_icon", &Api::pick_link_icon, {});
    r.add("delete_link", &Api::delete_link, {"lid"});
    r.add("favorite_link", &Api::favorite_link, {"lid", "on"});
    r.add("open_url", &Api::open_url, {{"url", ""}});
    r.add("parts_cars", &Api::parts_cars, {{"text", ""}});
}

}  // namespace temdix
