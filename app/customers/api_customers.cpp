// Customers and vehicles as the page sees them: search, cards, lists, forms,
// archive and restore, and each vehicle's service deadlines.

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/shell/api.hpp"
#include "app/core/clock.hpp"
#include "app/core/errors.hpp"
#include "app/photos/photos.hpp"
#include "app/customers/service.hpp"
#include "app/core/text.hpp"

namespace temdix {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;
using value::Id;

constexpr std::string_view CUSTOMER_GONE = "Zákazník už neexistuje.";

const Json& member(const Json& obj, std::string_view key) {
    static const Json none;
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

// The page's map argument; none is an empty map.
const Json& map_arg(const Json& v, const char* what) {
    static const Json empty = Json::object();
    if (v.is_null()) return empty;
    if (!v.is_object()) throw ValueError(std::string(what) + " nemají podobu záznamu.");
    return v;
}

std::string stored_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : "";
}

// The page says "no record" with none, "", 0 or "0".
std::optional<Id> optional_id(const Json& v) {
    if (!value::truthy(v)) return std::nullopt;
    const Id id = value::to_id(v);
    if (id == 0) return std::nullopt;
    return id;
}

// ---- Vehicle field normalisation ----

// Digits typed with blanks between the groups ("112 000") are one number;
// anything else (a unit, a point, a sign) is not a number at all.
Json whole_reading(const Json& v) {
    std::string digits = value::text_or_empty(v);
    std::erase(digits, ' ');
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    Id n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) throw ValueError("Číslo " + text::cut(digits, 30) + " je příliš velké.");
    return n;
}

// Upper case, every run of white space one blank, none at the ends.
std::string clean_plate(const Json& v) {
    const std::string up = text::upper(value::text_or_empty(v));
    std::string out;
    bool gap = false;
    for (int32_t i = 0, n = static_cast<int32_t>(up.size()); i < n;) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(up.data()), i, n, c);
        if (c >= 0 && text::is_space(static_cast<char32_t>(c))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(up, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    }
    return out;
}

std::string clean_vin(const Json& v) {
    std::string vin = text::upper(value::text_or_empty(v));
    std::erase(vin, ' ');
    return vin;
}

Json clean_field(std::string_view field, const Json& v) {
    if (field == "year" || field == "km") return whole_reading(v);
    if (field == "spz") return clean_plate(v);
    if (field == "vin") return clean_vin(v);
    if (field == "stk_until") {
        const auto iso = api::_iso(v);
        return iso ? Json(*iso) : Json(nullptr);
    }
    return text::trim(value::text_or_empty(v));
}

// ---- Shared pieces of the cards and lists ----

year_month_day date_of(const Json& v) {
    const std::string s = stored_text(v);
    const auto d = clock::parse_iso_date(s);
    if (!d) throw ValueError("„" + s + "“ není platné datum.");
    return *d;
}

// {date, left} of the inspection, or none without a date.
Json stk_block(const Json& stk_until, year_month_day today) {
    if (stored_text(stk_until).empty()) return nullptr;
    const year_month_day d = date_of(stk_until);
    return Json{{"date", api::_cz(stored_text(stk_until))},
                {"left", (sys_days(d) - sys_days(today)).count()}};
}

Id id_of(const Json& row) {
    return row.at("id").get<Id>();
}

// Rows of a bulk read grouped by their car_id, keeping the read's order.
std::unordered_map<Id, Json> by_car(Json rows) {
    std::unordered_map<Id, Json> out;
    for (Json& r : rows) {
        auto [it, fresh] = out.try_emplace(r.at("car_id").get<Id>(), Json::array());
        it->second.push_back(std::move(r));
    }
    return out;
}

const Json& group_of(const std::unordered_map<Id, Json>& groups, Id car_id) {
    static const Json empty = Json::array();
    const auto it = groups.find(car_id);
    return it == groups.end() ? empty : it->second;
}

// A vehicle needs at least one of these to be worth storing.
bool names_a_car(const Json& clean) {
    constexpr std::string_view KEYS[] = {"spz", "vin", "make", "model"};
    return std::any_of(std::begin(KEYS), std::end(KEYS),
                       [&](std::string_view f) { return !stored_text(member(clean, f)).empty(); });
}

// The thumbnail of the vehicle's main photo, "" without one.
Json thumb_of(const std::map<Id, std::string>& mains, Id car_id) {
    const auto it = mains.find(car_id);
    return it == mains.end() ? std::string() : photos::data_url(car_id, it->second);
}

bool car_exists(Database& db, Id car_id) {
    return !db.one("SELECT id FROM cars WHERE id = ?", {car_id}).is_null();
}

bool customer_exists(Database& db, Id cid) {
    return !db.one("SELECT id FROM customers WHERE id = ?", {cid}).is_null();
}

std::string interval_kind(const Json& kind) {
    return kind.is_string() ? kind.get<std::string>() : value::text_or_empty(kind);
}

}  // namespace

Json Api::_clean_car(const Json& car) {
    const Json& given = map_arg(car, "Údaje auta");
    Json out = Json::object();
    for (const auto& [field, v] : given.items())
        if (std::find(Database::CAR_FIELDS.begin(), Database::CAR_FIELDS.end(), field) !=
            Database::CAR_FIELDS.end())
            out[field] = clean_field(field, v);
    return out;
}

// ---- Customers ----

Json Api::search(const Json& text) {
    Json out = Json::array();
    for (const Json& row : _db.search(text)) {
        Json cars = Json::array();
        const std::string packed = value::text_or_empty(member(row, "cars"));
        std::size_t start = 0;
        while (start <= packed.size()) {
            const std::size_t end = std::min(packed.find(";;", start), packed.size());
            const std::string_view piece(packed.data() + start, end - start);
            // The plate follows the last bar: a make or model may hold one too.
            if (const auto bar = piece.rfind('|'); bar != std::string_view::npos)
                cars.push_back({{"name", text::trim(piece.substr(0, bar))},
                                {"spz", std::string(piece.substr(bar + 1))}});
            start = end + 2;
        }
        out.push_back({{"id", row["id"]},
                       {"name", row["name"]},
                       {"phone", row["phone"]},
                       {"city", row["city"]},
                       {"cars", std::move(cars)}});
    }
    return out;
}

Json Api::customer(Id cid) {
    const Json c = _db.customer(cid);
    if (c.is_null()) return nullptr;
    _db.mark_opened(cid);

    const year_month_day today = clock::today();
    const auto mains = _db.main_photos();
    Json cars = Json::array();
    for (const Json& k : _db.customer_cars(cid)) {
        const Id car_id = id_of(k);
        Json repairs = Json::array();
        for (const Json& r : _db.car_repairs(car_id))
            repairs.push_back({{"id", r["id"]},
                               {"date", api::_cz(stored_text(r["day"]))},
                               {"km", r["km"]},
                               {"title", r["title"]},
                               {"parts", r["parts"]},
                               {"doc", r["doc_ref"]},
                               {"price", r["price"]}});
        cars.push_back({{"id", car_id},
                        {"make", k["make"]},
                        {"model", k["model"]},
                        {"year", k["year"]},
                        {"spz", k["spz"]},
                        {"vin", k["vin"]},
                        {"engine", k["engine"]},
                        {"fuel", k["fuel"]},
                        {"km", k["km"]},
                        {"color", k["color"]},
                        {"stk", stk_block(k["stk_until"], today)},
                        {"photo", thumb_of(mains, car_id)},
                        {"repairs", std::move(repairs)}});
    }

    const std::string created = stored_text(c["created_at"]);
    const auto created_day = clock::parse_iso_date(created.substr(0, 10));
    if (!created_day) throw ValueError("„" + created + "“ není platné datum.");
    const std::string since =
        "Zákazníkem od " +
        std::string(api::MONTHS_NOM[static_cast<unsigned>(created_day->month()) - 1]) + " " +
        std::to_string(static_cast<int>(created_day->year()));

    Json out{{"id", cid}};
    for (const char* f : {"name", "phone", "email", "street", "city", "zip", "note"}) out[f] = c[f];
    out["since"] = since;
    out["archived"] = !stored_text(c["archived_at"]).empty();
    out["docs"] = _db.customer_doc_count(cid);
    out["cars"] = std::move(cars);
    return out;
}

Json Api::customers() {
    const year_month_day today = clock::today();
    const auto mains = _db.main_photos();
    Json out = Json::array();
    for (const Json& c : _db.customers_overview()) {
        Json cars = Json::array();
        for (const Json& k : c["cars"]) {
            const Id car_id = id_of(k);
            cars.push_back({{"id", car_id},
                            {"make", k["make"]},
                            {"model", k["model"]},
                            {"spz", k["spz"]},
                            {"vin", k["vin"]},
                            {"color", k["color"]},
                            {"stk", stk_block(k["stk_until"], today)},
                            {"photo", thumb_of(mains, car_id)}});
        }
        const std::string last = stored_text(c["last_visit"]);
        out.push_back({{"id", c["id"]},
                       {"kind", c["kind"]},
                       {"name", c["name"]},
                       {"phone", c["phone"]},
                       {"street", c["street"]},
                       {"city", c["city"]},
                       {"archived", !stored_text(c["archived_at"]).empty()},
                       {"last", last.empty() ? std::string() : api::_cz(last)},
                       {"cars", std::move(cars)}});
    }
    return out;
}

Json Api::pick_customers(const Json& text) {
    Json out = Json::array();
    for (const Json& row : _db.customers_pick(value::truthy(text) ? text : Json(""), 8))
        out.push_back({{"id", row["id"]},
                       {"name", row["name"]},
                       {"phone", row["phone"]},
                       {"city", row["city"]}});
    return out;
}

Json Api::customer_form(Id cid) {
    const Json c = _db.customer(cid);
    if (c.is_null()) return nullptr;
    Json out = Json::object();
    for (auto f : Database::CUSTOMER_FIELDS) out[std::string(f)] = c[std::string(f)];
    return out;
}

Json Api::save_customer(const Json& data, const Json& cid) {
    const std::optional<Id> id = optional_id(cid);
    const Json& given = map_arg(data, "Údaje zákazníka");
    Json fields = Json::object();
    for (auto f : Database::CUSTOMER_FIELDS)
        fields[std::string(f)] = text::trim(value::text_or_empty(member(given, f)));
    const bool company = fields["kind"] == "company";
    fields["kind"] = company ? "company" : "person";

    if (fields["name"].get_ref<const std::string&>().empty())
        return {{"ok", false},
                {"error", company ? "Napište název firmy." : "Napište jméno zákazníka."}};

    // Every vehicle is read and checked before the first write: a refused one
    // must leave neither the customer nor the vehicles before it behind.
    Json cars = Json::array();
    const Json& given_cars = member(given, "cars");
    if (value::truthy(given_cars)) {
        if (!given_cars.is_array()) throw ValueError("Auta zákazníka nemají podobu seznamu.");
        for (const Json& k : given_cars) {
            Json clean = _clean_car(k);
            if (!names_a_car(clean)) continue;
            Database::check_car_fields(clean);
            cars.push_back(std::move(clean));
        }
    }

    // The check and the writes belong together: a customer deleted meanwhile
    // must not answer success for values that were never stored.
    return _db.transaction([&]() -> Json {
        if (id && !customer_exists(_db, *id)) return {{"ok", false}, {"error", CUSTOMER_GONE}};
        const Id saved = _db.save_customer(fields, id);
        Json added = Json::array();
        for (const Json& k : cars) added.push_back(_db.add_car(saved, k));
        return {{"ok", true}, {"id", saved}, {"cars", std::move(added)}};
    });
}

bool Api::remove_customer(Id cid, const Json& how) {
    const std::string h = how.is_string() ? how.get<std::string>() : "";
    if (h == "archive" || h == "anonymize") {
        std::lock_guard g(_db.lock());
        if (!customer_exists(_db, cid)) return false;
        if (h == "archive")
            _db.archive_customer(cid, true);
        else
            _db.anonymize_customer(cid);
    } else if (h == "delete") {
        std::vector<Id> car_ids;
        for (const Json& k : _db.q("SELECT id FROM cars WHERE customer_id = ?", {cid}))
            car_ids.push_back(id_of(k));
        _db.delete_customer(cid);
        // Only once the store has let go of the vehicles: a refused delete
        // keeps every photo.
        for (const Id car_id : car_ids) photos::remove_car(car_id);
    }
    return true;
}

bool Api::restore_customer(Id cid) {
    std::lock_guard g(_db.lock());
    if (!customer_exists(_db, cid)) return false;
    _db.archive_customer(cid, false);
    return true;
}

// ---- Vehicles ----

Json Api::cars() {
    const year_month_day today = clock::today();
    const Json defs = service::defaults(_db);
    // Day, then id, the order the vehicle card reads its history in, so two
    // repairs of one day decide a deadline the same way in the list and on
    // the card.
    const auto repairs = by_car(
        _db.q("SELECT car_id, day, km, title, parts FROM repairs ORDER BY day DESC, id DESC"));
    auto intervals = by_car(_db.all_intervals());
    for (auto& [car_id, rows] : intervals)
        std::sort(rows.begin(), rows.end(),
                  [](const Json& a, const Json& b) { return id_of(a) < id_of(b); });
    const auto mains = _db.main_photos();

    Json out = Json::array();
    for (const Json& k : _db.cars_overview()) {
        const Id car_id = id_of(k);
        const Json d =
            service::dues(k, group_of(repairs, car_id), group_of(intervals, car_id), defs, today);
        std::string stk_date = d[0]["when"].get<std::string>();
        for (std::size_t at; (at = stk_date.find("do ")) != std::string::npos;)
            stk_date.erase(at, 3);
        Json months_away = nullptr;
        if (const std::string last = stored_text(k["last_visit"]); !last.empty()) {
            const year_month_day l = date_of(last.substr(0, 10));
            months_away = (static_cast<int>(today.year()) - static_cast<int>(l.year())) * 12 +
                          static_cast<int>(static_cast<unsigned>(today.month())) -
                          static_cast<int>(static_cast<unsigned>(l.month()));
        }
        out.push_back({{"id", car_id},
                       {"make", k["make"]},
                       {"model", k["model"]},
                       {"year", k["year"]},
                       {"spz", k["spz"]},
                       {"vin", k["vin"]},
                       {"km", k["km"]},
                       {"color", k["color"]},
                       {"owner", k["owner"]},
                       {"phone", k["owner_phone"]},
                       {"customer_id", k["customer_id"]},
                       {"archived", !stored_text(k["archived_at"]).empty() ||
                                        !stored_text(k["owner_archived"]).empty()},
                       {"stkDays", d[0]["days"]},
                       {"stkDate", stk_date},
                       {"oilState", d[1]["state"]},
                       {"oilLeft", d[1]["left"]},
                       {"monthsAway", months_away},
                       {"photo", thumb_of(mains, car_id)}});
    }
    return out;
}

Json Api::car(Id car_id) {
    const Json k = _db.car(car_id);
    if (k.is_null()) return nullptr;
    const Json repairs = _db.car_repairs(car_id);
    const Json intervals = _db.intervals_of(car_id);
    const Json defs = service::defaults(_db);

    Json photo_items = Json::array();
    // The store lists the chosen photo first, else the newest; only a chosen
    // one carries the flag, as the photo itself reports it.
    for (const Json& p : _db.car_photos(car_id)) {
        const std::string file = stored_text(p["file"]);
        photo_items.push_back({{"id", p["id"]},
                               {"main", value::truthy(p["main"])},
                               {"thumb", photos::data_url(car_id, file)},
                               {"date", api::_cz(stored_text(p["created_at"]).substr(0, 10))}});
    }

    Json repair_items = Json::array();
    for (const Json& r : repairs)
        repair_items.push_back({{"id", r["id"]},
                                {"date", api::_cz(stored_text(r["day"]))},
                                {"km", r["km"]},
                                {"title", r["title"]},
                                {"parts", r["parts"]},
                                {"doc", r["doc_ref"]},
                                {"price", r["price"]},
                                {"note", r["note"]},
                                {"mechanic", r["mechanic"]}});

    Json out{{"id", car_id},
             {"customer_id", k["customer_id"]},
             {"owner", k["owner"]},
             {"phone", k["owner_phone"]}};
    for (const char* f : {"make", "model", "year", "spz", "vin", "engine", "engine_code", "fuel",
                          "gearbox", "km", "color"})
        out[f] = k[f];
    out["stk_until"] = stored_text(k["stk_until"]);
    out["note"] = k["note"];
    out["since"] = stored_text(k["created_at"]).substr(0, 4);
    out["archived"] = !stored_text(k["archived_at"]).empty();
    out["docs"] = _db.car_doc_count(car_id);
    out["defaults"] = defs;
    out["photos"] = std::move(photo_items);
    out["dues"] = service::dues(k, repairs, intervals, defs);
    out["repairs"] = std::move(repair_items);
    return out;
}

bool Api::save_car(Id car_id, const Json& data) {
    const Json clean = _clean_car(data);
    std::lock_guard g(_db.lock());
    if (!car_exists(_db, car_id)) return false;
    _db.save_car(car_id, clean);
    return true;
}

Json Api::add_car(Id customer_id, const Json& car) {
    const Json clean = _clean_car(car);
    if (!names_a_car(clean))
        return {{"ok", false}, {"error", "Vyplňte aspoň SPZ, VIN nebo značku."}};
    std::lock_guard g(_db.lock());
    if (!customer_exists(_db, customer_id)) return {{"ok", false}, {"error", CUSTOMER_GONE}};
    return {{"ok", true}, {"id", _db.add_car(customer_id, clean)}};
}

Json Api::check_car(const Json& spz, const Json& vin) {
    const Json hit = _db.find_car_by(clean_plate(spz), clean_vin(vin));
    if (hit.is_null()) return nullptr;
    return {{"id", hit["id"]}, {"spz", hit["spz"]}, {"owner", hit["name"]}};
}

bool Api::transfer_car(Id car_id, Id customer_id) {
    std::lock_guard g(_db.lock());
    if (!car_exists(_db, car_id) || !customer_exists(_db, customer_id)) return false;
    _db.transfer_car(car_id, customer_id);
    return true;
}

bool Api::remove_car(Id car_id, const Json& how) {
    const std::string h = how.is_string() ? how.get<std::string>() : "";
    if (h == "archive") {
        std::lock_guard g(_db.lock());
        if (!car_exists(_db, car_id)) return false;
        _db.archive_car(car_id, true);
    } else if (h == "delete") {
        _db.delete_car(car_id);
        photos::remove_car(car_id);
    }
    return true;
}

bool Api::restore_car(Id car_id) {
    std::lock_guard g(_db.lock());
    if (!car_exists(_db, car_id)) return false;
    _db.archive_car(car_id, false);
    return true;
}

bool Api::save_interval(Id car_id, const Json& kind, const Json& data, const Json& interval_id) {
    const std::string k = interval_kind(kind);
    const Json& given = map_arg(data, "Údaje termínu");
    return _db.transaction([&] {
        if (!car_exists(_db, car_id)) return false;
        if (k == "stk") {
            const auto until = api::_iso(member(given, "stk_until"));
            _db.save_car(car_id, {{"stk_until", until ? Json(*until) : Json(nullptr)}});
            const Json warn = whole_reading(member(given, "warn_days"));
            _db.save_interval(
                car_id, "stk",
                {{"name", ""},
                 {"mode", "both"},
                 {"every_km", nullptr},
                 {"every_months", nullptr},
                 {"last_day", nullptr},
                 {"last_km", nullptr},
                 {"warn_days", value::truthy(warn) ? warn : Json(service::STK_WARN_DAYS)}});
            return true;
        }
        const std::optional<Id> row_id = optional_id(interval_id);
        // An id of another vehicle's row, or of a row deleted meanwhile,
        // changes nothing and must not look like a save.
        if (row_id &&
            _db.one("SELECT id FROM intervals WHERE id = ? AND car_id = ?", {*row_id, car_id})
                .is_null())
            return false;
        const std::string mode = value::text_or_empty(member(given, "mode"));
        const auto last_day = api::_iso(member(given, "last_day"));
        _db.save_interval(car_id, k,
                          {{"name", value::text_or_empty(member(given, "name"))},
                           {"mode", mode.empty() ? "both" : mode},
                           {"every_km", whole_reading(member(given, "every_km"))},
                           {"every_months", whole_reading(member(given, "every_months"))},
                           {"last_day", last_day ? Json(*last_day) : Json(nullptr)},
                           {"last_km", whole_reading(member(given, "last_km"))},
                           {"warn_days", nullptr}},
                          row_id);
        return true;
    });
}

bool Api::reset_interval(Id car_id, const Json& kind, const Json& interval_id) {
    const std::optional<Id> row_id = optional_id(interval_id);
    std::lock_guard g(_db.lock());
    if (!car_exists(_db, car_id)) return false;
    if (row_id && _db.one("SELECT id FROM intervals WHERE id = ? AND car_id = ?", {*row_id, car_id})
                      .is_null())
        return false;
    _db.delete_interval(car_id, interval_kind(kind), row_id);
    return true;
}

void register_customer_methods(bridge::Registry<Api>& r) {
    r.add("search", &Api::search, {"text"});
    r.add("customer", &Api::customer, {"cid"});
    r.add("remove_customer", &Api::remove_customer, {"cid", "how"});
    r.add("restore_customer", &Api::restore_customer, {"cid"});
    r.add("customers", &Api::customers, {});
    r.add("cars", &Api::cars, {});
    r.add("car", &Api::car, {"car_id"});
    r.add("save_car", &Api::save_car, {"car_id", "data"});
    r.add("save_interval", &Api::save_interval,
          {"car_id", "kind", "data", {"interval_id", nullptr}});
    r.add("reset_interval", &Api::reset_interval, {"car_id", "kind", {"interval_id", nullptr}});
    r.add("pick_customers", &Api::pick_customers, {"text"});
    r.add("transfer_car", &Api::transfer_car, {"car_id", "customer_id"});
    r.add("remove_car", &Api::remove_car, {"car_id", "how"});
    r.add("restore_car", &Api::restore_car, {"car_id"});
    r.add("customer_form", &Api::customer_form, {"cid"});
    r.add("save_customer", &Api::save_customer, {"data", {"cid", nullptr}});
    r.add("add_car", &Api::add_car, {"customer_id", "car"});
    r.add("check_car", &Api::check_car, {"spz", "vin"});
}

}  // namespace temdix
