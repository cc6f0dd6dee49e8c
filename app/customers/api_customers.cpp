// Customers and vehicles as the page sees them: search, cards, lists, forms,
// archive and restore, and each vehicle's service deadlines.

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/shell/api.hpp"
#include "app/core/clock.hpp"
#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/photos/photos.hpp"
#include "app/customers/service.hpp"
#include "app/core/text.hpp"

namespace temdix {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;
using value::Id;

// The refusal shared by every method whose customer vanished before its write.
constexpr std::string_view CUSTOMER_GONE = "Zákazník už neexistuje.";

using value::member;

// The page's map argument; none is an empty map.
const Json& map_arg(const Json& v, const char* what) {
    // A static, so the reference handed back outlives the call.
    static const Json empty = Json::object();
    if (v.is_null()) return empty;
    if (!v.is_object()) throw ValueError(std::string(what) + " nemají podobu záznamu.");
    return v;
}

std::string stored_text(const Json& v) {
    // Null, numbers and anything else that is not text read as "", so the date and emptiness
    // checks below treat them as unset.
    return v.is_string() ? v.get<std::string>() : "";
}

// The page says "no record" with none, "", 0 or "0".
std::optional<Id> optional_id(const Json& v) {
    if (!value::truthy(v)) return std::nullopt;
    const Id id = value::to_id(v);
    // The text "0" is truthy as a non-empty string but converts to 0, so it also means no record.
    // Text that is not a number throws from to_id.
    if (id == 0) return std::nullopt;
    return id;
}

// ---- Vehicle field normalisation ----

// Digits typed with blanks between the groups ("112 000") are one number;
// anything else (a unit, a point, a sign) is not a number at all.
Json whole_reading(const Json& v) {
    std::string digits = value::text_or_empty(v);
    // Only the ASCII blank is removed, so a no-break space between the groups still makes the
    // value no number.
    std::erase(digits, ' ');
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    Id n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // All digits but too long for an Id: refused, quoting at most 30 code points.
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
        // Bytes that do not decode have a negative c and are copied unchanged like any other
        // non-space.
        U8_NEXT(reinterpret_cast<const uint8_t*>(up.data()), i, n, c);
        if (c >= 0 && text::is_space(static_cast<char32_t>(c))) {
            gap = true;
            continue;
        }
        // A gap becomes one blank only between kept characters, so leading and trailing white
        // space vanish. " 1ab  2345 " gives "1AB 2345".
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(up, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    }
    return out;
}

std::string clean_vin(const Json& v) {
    std::string vin = text::upper(value::text_or_empty(v));
    // Blanks inside the VIN go too, not just at the ends.
    std::erase(vin, ' ');
    return vin;
}

Json clean_field(std::string_view field, const Json& v) {
    if (field == "year" || field == "km") return whole_reading(v);
    if (field == "spz") return clean_plate(v);
    if (field == "vin") return clean_vin(v);
    if (field == "stk_until") {
        // stk_until is stored only in the form api::_iso gives; anything it cannot read is stored
        // as null.
        const auto iso = api::_iso(v);
        return iso ? Json(*iso) : Json(nullptr);
    }
    // Every other car field becomes trimmed text, with false values such as null or 0 turned into
    // "".
    return text::trim(value::text_or_empty(v));
}

// ---- Shared pieces of the cards and lists ----

year_month_day date_of(const Json& v) {
    const std::string s = stored_text(v);
    const auto d = clock::parse_iso_date(s);
    // A stored date that does not parse ends the whole request with a ValueError.
    if (!d) throw ValueError("„" + s + "“ není platné datum.");
    return *d;
}

// {date, left} of the inspection, or none without a date.
Json stk_block(const Json& stk_until, year_month_day today) {
    if (stored_text(stk_until).empty()) return nullptr;
    const year_month_day d = date_of(stk_until);
    // left is the count of days from today to the inspection: 0 on the day itself, -1 a day after
    // it.
    return Json{{"date", api::_cz(stored_text(stk_until))},
                {"left", (sys_days(d) - sys_days(today)).count()}};
}

// The same block written as text, from the stored column.
void write_stk_block(JsonWriter& out, const Row& row, int column, year_month_day today) {
    // Must give the same shape as stk_block: null when there is no text date, else date and left.
    if (!row.is_text(column) || row.text(column).empty()) {
        out.null();
        return;
    }
    const std::string until(row.text(column));
    const year_month_day d = date_of(until);
    out.begin_object();
    out.key("date").string(api::_cz(until));
    out.key("left").number((sys_days(d) - sys_days(today)).count());
    out.end_object();
}

// A stored stamp that is set: an archive stamp, for one.
bool stamped(const Row& row, int column) {
    return row.is_text(column) && !row.text(column).empty();
}

Id id_of(const Json& row) {
    return row.at("id").get<Id>();
}

// Rows that come vehicle by vehicle, each vehicle's as one run.
template <class T>
class ByCar {
  public:
    void add(Id car_id, T item) {
        // A new vehicle starts an empty run [size, size). A vehicle already met may only be
        // extended while its run is still the last one; for rows of vehicles 5, 5 and 7, the runs
        // are 5:[0,2) and 7:[2,3).
        auto [it, fresh] = runs_.try_emplace(car_id, items_.size(), items_.size());
        // The read is ordered by vehicle; a vehicle met again would split its run.
        if (!fresh && it->second.second != items_.size())
            throw std::logic_error("rows of one vehicle apart");
        items_.push_back(std::move(item));
        // The run's end moves past the item just stored.
        it->second.second = items_.size();
    }
    std::span<const T> of(Id car_id) const {
        const auto it = runs_.find(car_id);
        if (it == runs_.end()) return {};
        // The span points into items_, so it is only valid while nothing more is added.
        return std::span<const T>(items_).subspan(it->second.first,
                                                  it->second.second - it->second.first);
    }

  private:
    std::vector<T> items_;
    std::unordered_map<Id, std::pair<std::size_t, std::size_t>> runs_;
};

// A text column as the record would give it to value::text_or_empty; spare
// holds it when it is not stored as text.
std::string_view words(const Row& row, int column, std::string& spare) {
    // The view points into the row or into spare, so it lasts only until the next row or the next
    // use of spare.
    if (row.is_text(column)) return row.text(column);
    // Non-text values go through text_or_empty, so null and 0 read as "".
    spare = value::text_or_empty(row.value(column));
    return spare;
}

// A vehicle needs at least one of these to be worth storing.
bool names_a_car(const Json& clean) {
    // Only the text fields count; a year or a mileage alone names no vehicle.
    constexpr std::string_view KEYS[] = {"spz", "vin", "make", "model"};
    return std::any_of(std::begin(KEYS), std::end(KEYS),
                       [&](std::string_view f) { return !stored_text(member(clean, f)).empty(); });
}

// The thumbnail of the vehicle's main photo, "" without one.
std::string thumb_of(const std::map<Id, std::string>& mains, Id car_id) {
    const auto it = mains.find(car_id);
    // Vehicles without an entry in mains get "", not a missing photo key.
    return it == mains.end() ? std::string() : photos::data_url(car_id, it->second);
}

bool car_exists(Database& db, Id car_id) {
    // The store's one answers null when no row matches.
    return !db.one("SELECT id FROM cars WHERE id = ?", {car_id}).is_null();
}

bool customer_exists(Database& db, Id cid) {
    return !db.one("SELECT id FROM customers WHERE id = ?", {cid}).is_null();
}

std::string interval_kind(const Json& kind) {
    // Text is kept as it is; a false value of any other kind becomes "".
    return kind.is_string() ? kind.get<std::string>() : value::text_or_empty(kind);
}

}  // namespace

Json Api::_clean_car(const Json& car) {
    // Null data counts as an empty record; data that is not an object is refused.
    const Json& given = map_arg(car, "Údaje auta");
    Json out = Json::object();
    // Keys outside CAR_FIELDS are dropped without a word, and each kept one is normalised by
    // clean_field.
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
        for (const Json& k : row["cars"])
            cars.push_back({{"name", text::trim(k["name"].get<std::string>())}, {"spz", k["spz"]}});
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
    // Marks the customer opened, and only once the id is known to exist.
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
    // Only the first ten characters, the date part of the stamp, are read.
    const auto created_day = clock::parse_iso_date(created.substr(0, 10));
    if (!created_day) throw ValueError("„" + created + "“ není platné datum.");
    // The month names are indexed from zero: month 3 reads MONTHS_NOM[2].
    const std::string since =
        "Zákazníkem od " +
        std::string(api::MONTHS_NOM[static_cast<unsigned>(created_day->month()) - 1]) + " " +
        std::to_string(static_cast<int>(created_day->year()));

    Json out{{"id", cid}};
    for (const char* f : {"name", "phone", "email", "street", "city", "zip", "note"}) out[f] = c[f];
    out["since"] = since;
    // Any non-empty archive stamp marks the customer archived.
    out["archived"] = !stored_text(c["archived_at"]).empty();
    out["docs"] = _db.customer_doc_count(cid);
    out["cars"] = std::move(cars);
    return out;
}

Answer Api::customers() {
    // Tens of thousands of customers: each row goes from the store straight
    // into the answer's text, and none becomes a record on the way.
    struct Writer final : Database::OverviewVisitor {
        // today and mains are filled in before the store's walk begins, which then reads them for
        // every row.
        year_month_day today;
        std::map<Id, std::string> mains;
        JsonWriter out = JsonWriter::page_list();
        JsonWriter cars;  // of the customer that comes next

        void car(const Row& k) override {
            // The array is opened on the first vehicle of the customer, so an empty buffer means
            // no vehicle has come yet.
            if (cars.size() == 0) cars.begin_array();
            const Id car_id = k.integer(K_ID);
            cars.begin_object();
            cars.key("id").number(car_id);
            for (const auto& [name, column] : {std::pair{"make", K_MAKE}, {"model", K_MODEL},
                                               {"spz", K_SPZ}, {"vin", K_VIN}, {"color", K_COLOR}})
                k.write(cars.key(name), column);
            write_stk_block(cars.key("stk"), k, K_STK_UNTIL, today);
            cars.key("photo").string(thumb_of(mains, car_id));
            cars.end_object();
        }
        // The store calls car for each vehicle of a customer before it calls customer for that
        // customer, so the buffered vehicles here all belong to c.
        void customer(const Row& c, std::string_view last) override {
            out.begin_object();
            for (const auto& [name, column] :
                 {std::pair{"id", C_ID}, {"kind", C_KIND}, {"name", C_NAME}, {"phone", C_PHONE},
                  {"street", C_STREET}, {"city", C_CITY}})
                c.write(out.key(name), column);
            out.key("archived").boolean(stamped(c, C_ARCHIVED_AT));
            out.key("last").string(last.empty() ? std::string() : api::_cz(last));
            // A customer without vehicles still gets an empty list: the array is opened here and
            // closed at once as "[]".
            if (cars.size() == 0) cars.begin_array();
            out.key("cars").raw(cars.end_array().text());
            // The buffer is emptied for the next customer's vehicles.
            cars.clear();
            out.end_object();
        }
    } writer;
    writer.today = clock::today();
    writer.mains = _db.main_photos();
    writer.out.begin_array();
    _db.customers_overview(writer);
    return writer.out.end_array().answer();
}

Json Api::pick_customers(const Json& text) {
    Json out = Json::array();
    // A false search text searches with "", and at most 8 customers come back.
    for (const Json& row : _db.customers_pick(value::truthy(text) ? text : Json(""), 8))
        out.push_back({{"id", row["id"]},
                       {"name", row["name"]},
                       {"phone", row["phone"]},
                       {"city", row["city"]}});
    return out;
}

Json Api::customer_form(Id cid) {
    const Json c = _db.customer(cid);
    // An unknown customer gives null.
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
    // Any kind other than "company" is stored as "person".
    fields["kind"] = company ? "company" : "person";

    if (fields["name"].get_ref<const std::string&>().empty())
        return api::refusal(company ? "Napište název firmy." : "Napište jméno zákazníka.");

    // Every vehicle is read and checked before the first write: a refused one
    // must leave neither the customer nor the vehicles before it behind.
    Json cars = Json::array();
    const Json& given_cars = member(given, "cars");
    if (value::truthy(given_cars)) {
        // A false value for cars means no vehicles; anything true that is not a list is refused.
        if (!given_cars.is_array()) throw ValueError("Auta zákazníka nemají podobu seznamu.");
        for (const Json& k : given_cars) {
            Json clean = _clean_car(k);
            // Rows that name no vehicle are skipped, while check_car_fields throws for a bad one
            // before any write.
            if (!names_a_car(clean)) continue;
            Database::check_car_fields(clean);
            cars.push_back(std::move(clean));
        }
    }

    // The check and the writes belong together: a customer deleted meanwhile
    // must not answer success for values that were never stored.
    return _db.transaction([&]() -> Json {
        // Editing a customer deleted since the form opened is refused inside the transaction, so
        // no write happens.
        if (id && !customer_exists(_db, *id)) return api::refusal(CUSTOMER_GONE);
        const Id saved = _db.save_customer(fields, id);
        Json added = Json::array();
        for (const Json& k : cars) added.push_back(_db.add_car(saved, k));
        return {{"ok", true}, {"id", saved}, {"cars", std::move(added)}};
    });
}

bool Api::remove_customer(Id cid, const Json& how) {
    const std::string h = how.is_string() ? how.get<std::string>() : "";
    // Archiving and anonymising check existence under the store's lock, so the customer cannot
    // vanish between the check and the write.
    if (h == "archive" || h == "anonymize") {
        std::lock_guard g(_db.lock());
        if (!customer_exists(_db, cid)) return false;
        if (h == "archive")
            _db.archive_customer(cid, true);
        else
            _db.anonymize_customer(cid);
    } else if (h == "delete") {
        // The vehicle ids are read before the delete, since the rows are gone afterwards.
        std::vector<Id> car_ids;
        for (const Json& k : _db.q("SELECT id FROM cars WHERE customer_id = ?", {cid}))
            car_ids.push_back(id_of(k));
        _db.delete_customer(cid);
        // Only once the store has let go of the vehicles: a refused delete
        // keeps every photo.
        for (const Id car_id : car_ids) photos::remove_car(car_id);
    }
    // Any other value of how changes nothing and still answers true, as does a delete.
    return true;
}

bool Api::restore_customer(Id cid) {
    std::lock_guard g(_db.lock());
    if (!customer_exists(_db, cid)) return false;
    _db.archive_customer(cid, false);
    return true;
}

// ---- Vehicles ----

namespace {

// Every repair as the deadlines read it, each vehicle's by day, then id,
// newest first: the order the vehicle card reads its history in, so two
// repairs of one day decide a deadline the same way in the list and on the
// card. Sorted here: the statement sorts slower.
ByCar<service::Repair> repairs_newest_first(Database& db) {
    struct Read {
        Id car_id, id;
        service::Repair repair;
    };
    // All repairs are read in one pass and sorted in memory.
    std::vector<Read> read;
    // These spares back the views that words gives. kinds_named uses them before the next row, so
    // one pair serves every row.
    std::string title, parts;
    db.each("SELECT car_id, id, day, km, title, parts FROM repairs", {}, [&](const Row& r) {
        read.push_back({r.integer(0), r.integer(1),
                        {service::text_of(r, 2), service::whole_of(r, 3),
                         service::kinds_named(words(r, 4, title), words(r, 5, parts))}});
    });
    const auto day = [](const Read& r) {
        // A repair without a day compares as "", so it sorts after every dated repair of its
        // vehicle.
        return r.repair.day ? std::string_view(*r.repair.day) : std::string_view();
    };
    // Vehicle ascending keeps each vehicle's rows together, as ByCar::add demands. Within a
    // vehicle, day and then id go descending, so the newest repair comes first.
    std::sort(read.begin(), read.end(), [&](const Read& a, const Read& b) {
        if (a.car_id != b.car_id) return a.car_id < b.car_id;
        if (day(a) != day(b)) return day(a) > day(b);
        return a.id > b.id;
    });
    ByCar<service::Repair> repairs;
    for (Read& r : read) repairs.add(r.car_id, std::move(r.repair));
    return repairs;
}

ByCar<service::Interval> intervals_by_car(Database& db) {
    ByCar<service::Interval> intervals;
    // ORDER BY car_id keeps each vehicle's rows together for ByCar::add; id keeps them in the
    // order they were created.
    db.each("SELECT car_id, kind, mode, every_km, every_months, last_day, last_km, warn_days "
            "FROM intervals ORDER BY car_id, id",
            {}, [&](const Row& o) {
                intervals.add(o.integer(0),
                              {o.is_text(1) ? std::string(o.text(1)) : std::string(),
                               service::text_of(o, 2), service::whole_of(o, 3),
                               service::whole_of(o, 4), service::text_of(o, 5),
                               service::whole_of(o, 6), service::whole_of(o, 7)});
            });
    return intervals;
}

// Columns of the overview's rows, by name: its vehicle part is the whole
// table row, whatever the order of its columns.
struct OverviewColumns {
    int id, make, model, year, spz, vin, km, color, owner, owner_phone, customer_id, archived_at,
        owner_archived, stk_until;

    // Looked up by name once, from the first row, and reused for every later row.
    static OverviewColumns of(const Row& k) {
        return {k.index("id"),          k.index("make"),           k.index("model"),
                k.index("year"),        k.index("spz"),            k.index("vin"),
                k.index("km"),          k.index("color"),          k.index("owner"),
                k.index("owner_phone"), k.index("customer_id"),    k.index("archived_at"),
                k.index("owner_archived"), k.index("stk_until")};
    }
};

// Calendar months from the day's month to today's.
int months_between(const std::string& day, year_month_day today) {
    const year_month_day l = date_of(day.substr(0, 10));
    // Only months count, not days: a last repair in month 11 and today in month 2 of the next year
    // give 12 + 2 - 11 = 3.
    return (static_cast<int>(today.year()) - static_cast<int>(l.year())) * 12 +
           static_cast<int>(static_cast<unsigned>(today.month())) -
           static_cast<int>(static_cast<unsigned>(l.month()));
}

// What the vehicle list reads besides the vehicles themselves, all at once.
struct VehicleList {
    year_month_day today;
    service::Rules defs;
    ByCar<service::Repair> repairs;
    ByCar<service::Interval> intervals;
    std::map<Id, std::string> mains;

    // The members are set up in the order they are declared, so today is taken before any read of
    // the store.
    explicit VehicleList(Database& db)
        : today(clock::today()),
          defs(service::rules_of(service::defaults(db))),
          repairs(repairs_newest_first(db)),
          intervals(intervals_by_car(db)),
          mains(db.main_photos()) {}

    // One vehicle of the list: the STK and the oil, the first deadline; the
    // last visit is the newest repair's day.
    void write(JsonWriter& out, const Row& k, const OverviewColumns& col) const {
        const Id car_id = k.integer(col.id);
        const std::span<const service::Repair> history = repairs.of(car_id);
        const service::Dues d =
            service::dues({service::text_of(k, col.stk_until), service::whole_of(k, col.km)},
                          history, intervals.of(car_id), defs, today, 1);
        const service::StkDue& stk = d.stk;
        // The first deadline of the dues is the one shown as the oil's.
        const service::Deadline& oil = d.deadlines.front();
        std::string stk_date = stk.when;
        // Every "do " is cut out of the STK text, so "do X" is shown as "X".
        for (std::size_t at; (at = stk_date.find("do ")) != std::string::npos;)
            stk_date.erase(at, 3);

        out.begin_object();
        out.key("id").number(car_id);
        for (const auto& [name, column] :
             {std::pair{"make", col.make}, {"model", col.model}, {"year", col.year},
              {"spz", col.spz}, {"vin", col.vin}, {"km", col.km}, {"color", col.color},
              {"owner", col.owner}, {"phone", col.owner_phone}, {"customer_id", col.customer_id}})
            k.write(out.key(name), column);
        // A vehicle also shows as archived when its owner is.
        out.key("archived").boolean(stamped(k, col.archived_at) || stamped(k, col.owner_archived));
        if (stk.days)
            out.key("stkDays").number(*stk.days);
        else
            out.key("stkDays").null();
        out.key("stkDate").string(stk_date);
        out.key("oilState").string(oil.state);
        out.key("oilLeft").string(oil.left);
        out.key("monthsAway");
        // The history is newest first with undated repairs last, so an undated front means no
        // repair of the vehicle has a day.
        if (history.empty() || !history.front().day)
            out.null();
        else
            out.number(months_between(*history.front().day, today));
        out.key("photo").string(thumb_of(mains, car_id));
        out.end_object();
    }
};

}  // namespace

Answer Api::cars() {
    // One view of the store for the whole list: no write lands between the
    // reads of the repairs and of the vehicles.
    std::lock_guard g(_db.lock());
    const VehicleList list(_db);
    std::optional<OverviewColumns> col;
    JsonWriter out = JsonWriter::page_list();
    out.begin_array();
    _db.cars_overview_rows([&](const Row& k) {
        // The overview's column order is known only from a row, so it is looked up on the first.
        if (!col) col = OverviewColumns::of(k);
        list.write(out, k, *col);
    });
    return out.end_array().answer();
}

Json Api::car(Id car_id) {
    const Json k = _db.car(car_id);
    // An unknown vehicle gives null.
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
    // Only the year of the creation stamp is shown.
    out["since"] = stored_text(k["created_at"]).substr(0, 4);
    out["archived"] = !stored_text(k["archived_at"]).empty();
    out["docs"] = _db.car_doc_count(car_id);
    out["defaults"] = defs;
    out["photos"] = std::move(photo_items);
    // The JSON form of dues, read from the same repairs, intervals and defaults shown on the card.
    out["dues"] = service::dues(k, repairs, intervals, defs);
    out["repairs"] = std::move(repair_items);
    return out;
}

bool Api::save_car(Id car_id, const Json& data) {
    // Cleaning happens before the lock is taken, so a refused value never holds the store.
    const Json clean = _clean_car(data);
    std::lock_guard g(_db.lock());
    if (!car_exists(_db, car_id)) return false;
    _db.save_car(car_id, clean);
    return true;
}

Json Api::add_car(Id customer_id, const Json& car) {
    const Json clean = _clean_car(car);
    // A vehicle with none of plate, VIN, make or model is refused before the store is touched.
    if (!names_a_car(clean))
        return api::refusal("Vyplňte aspoň SPZ, VIN nebo značku.");
    std::lock_guard g(_db.lock());
    if (!customer_exists(_db, customer_id)) return api::refusal(CUSTOMER_GONE);
    return {{"ok", true}, {"id", _db.add_car(customer_id, clean)}};
}

Json Api::check_car(const Json& spz, const Json& vin) {
    // The plate and VIN are cleaned as they are stored, so the lookup compares like with like.
    const Json hit = _db.find_car_by(clean_plate(spz), clean_vin(vin));
    if (hit.is_null()) return nullptr;
    return {{"id", hit["id"]}, {"spz", hit["spz"]}, {"owner", hit["name"]}};
}

bool Api::transfer_car(Id car_id, Id customer_id) {
    std::lock_guard g(_db.lock());
    // Both ends must exist, checked under the lock together with the move itself.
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
        // Photos go only after the store has deleted the vehicle, so a delete the store refuses
        // keeps them.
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
        // The STK is no interval of its own: its date goes on the vehicle, and its row keeps only
        // the warning period.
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
        // An empty mode is stored as "both".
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
    // An id that is not this vehicle's changes nothing and answers false, as in save_interval.
    if (row_id && _db.one("SELECT id FROM intervals WHERE id = ? AND car_id = ?", {*row_id, car_id})
                      .is_null())
        return false;
    _db.delete_interval(car_id, interval_kind(kind), row_id);
    return true;
}

void register_customer_methods(bridge::Registry<Api>& r) {
    // Each method is registered with the names of its page arguments in order; a pair gives an
    // argument the default used when the page leaves it out.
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
