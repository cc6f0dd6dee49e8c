// Vehicle rows with their owners, and each vehicle's own service intervals.

#include <cmath>
#include <unordered_map>

#include "app/store/db.hpp"
#include "app/store/db_statement.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix {
namespace {

// The integer columns a caller's map can write. Whatever reaches them is a
// whole number in a range the deadline arithmetic can add up without
// overflowing; an odometer or an interval is never negative.
struct WholeNumber {
    std::string_view field;
    std::int64_t max;
    const char* refusal;
};

constexpr WholeNumber WHOLE_NUMBERS[] = {
    {"year", 9999, "Rok výroby musí být celé číslo od 0 do 9999."},
    {"km", value::MAX_KM, value::MILEAGE_REFUSAL},
    {"every_km", value::MAX_KM, "Interval v kilometrech musí být celé číslo od 0 do 99 999 999."},
    {"every_months", value::MAX_MONTHS, "Interval v měsících musí být celé číslo od 0 do 1200."},
    {"last_km", value::MAX_KM,
     "Stav tachometru při posledním servisu musí být celé číslo od 0 do 99 999 999 km."},
    {"warn_days", 3650, "Předstih upozornění musí být celé číslo od 0 do 3650 dní."},
};

const WholeNumber* whole_number_rule(std::string_view field) {
    for (const auto& rule : WHOLE_NUMBERS)
        if (rule.field == field) return &rule;
    return nullptr;
}

// The value to bind for one field of a caller's map.
Json field_value(std::string_view field, const Json& v) {
    if (const WholeNumber* rule = whole_number_rule(field)) {
        if (v.is_null()) return nullptr;
        // A field left blank on the form means "not known".
        if (v.is_string() && text::trim(v.get<std::string>()).empty()) return nullptr;
        if (v.is_boolean() || (v.is_number_float() && !std::isfinite(v.get<double>())))
            throw ValueError(rule->refusal);
        std::int64_t n = 0;
        try {
            n = value::to_id(v);
        } catch (const ValueError&) {
            throw ValueError(rule->refusal);
        }
        if (n < 0 || n > rule->max) throw ValueError(rule->refusal);
        return n;
    }
    return v;
}

const Json& record_map(const Json& data) {
    static const Json none = Json::object();
    if (data.is_null()) return none;
    if (!data.is_object()) throw ValueError("Údaje nemají podobu záznamu.");
    return data;
}

constexpr std::string_view INTERVAL_FIELDS[] = {"name",     "mode",    "every_km", "every_months",
                                                "last_day", "last_km", "warn_days"};

// The seven interval values; a field the map does not carry takes its column default.
Params interval_values(const Json& data) {
    const Json& m = record_map(data);
    Params values;
    for (auto f : INTERVAL_FIELDS) {
        const auto it = m.find(f);
        if (it != m.end()) values.push_back(field_value(f, *it));
        else if (f == "name") values.emplace_back("");
        else if (f == "mode") values.emplace_back("both");
        else values.emplace_back(nullptr);
    }
    return values;
}

constexpr std::string_view INTERVAL_SET =
    "UPDATE intervals SET name = ?, mode = ?, every_km = ?, every_months = ?, last_day = ?, "
    "last_km = ?, warn_days = ? WHERE id = ?";

}  // namespace

Json Database::car(std::int64_t car_id) {
    return one("SELECT k.*, c.name AS owner, c.phone AS owner_phone, c.id AS owner_id "
               "FROM cars k JOIN customers c ON c.id = k.customer_id WHERE k.id = ?",
               {car_id});
}

void Database::cars_overview(
    const std::function<void(const Row& car, std::string_view last_visit)>& fn) {
    std::lock_guard g(lock());
    const auto visits = last_visits();
    cars_overview_rows([&](const Row& k) {
        const auto v = visits.find(k.integer(0));
        fn(k, v == visits.end() ? std::string_view() : std::string_view(v->second));
    });
}

void Database::cars_overview_rows(const std::function<void(const Row& car)>& fn) {
    each("SELECT k.*, c.name AS owner, c.phone AS owner_phone, c.archived_at AS owner_archived "
         "FROM cars k JOIN customers c ON c.id = k.customer_id",
         {}, fn);
}

Json Database::cars_overview() {
    Json cars = Json::array();
    cars_overview([&](const Row& k, std::string_view last_visit) {
        Json r = Json::object();
        auto& fields = r.get_ref<Json::object_t&>();
        fields.reserve(static_cast<std::size_t>(k.size()) + 1);
        for (int i = 0; i < k.size(); ++i) fields.emplace_back(k.name(i), k.value(i));
        fields.emplace_back("last_visit", last_visit.empty() ? Json(nullptr) : Json(last_visit));
        cars.push_back(std::move(r));
    });
    return cars;
}

Json Database::intervals_of(std::int64_t car_id) {
    return q("SELECT * FROM intervals WHERE car_id = ? ORDER BY id", {car_id});
}

Json Database::all_intervals() { return q("SELECT * FROM intervals"); }

Json Database::all_repairs_brief() {
    return q("SELECT car_id, day, km, title, parts FROM repairs ORDER BY day");
}

std::int64_t Database::car_doc_count(std::int64_t car_id) {
    return one("SELECT COUNT(*) AS n FROM repairs WHERE car_id = ? AND doc_ref != ''", {car_id})["n"]
        .get<std::int64_t>();
}

Json Database::find_car_by(const Json& spz, const Json& vin) {
    const std::string v = value::text_unless_null(vin);
    if (!v.empty()) {
        Json row = one("SELECT k.id, k.spz, c.name FROM cars k JOIN customers c ON c.id = "
                       "k.customer_id WHERE k.archived_at IS NULL AND k.vin = ? LIMIT 1",
                       {v});
        if (!row.is_null()) return row;
    }
    const std::string plate = value::text_unless_null(spz);
    // A plate of blanks and hyphens only says nothing; compared, it would
    // match every vehicle without a plate.
    if (db::plain(plate).empty()) return nullptr;
    return one("SELECT k.id, k.spz, c.name FROM cars k JOIN customers c ON c.id = k.customer_id "
               "WHERE k.archived_at IS NULL AND plain(k.spz) = plain(?) LIMIT 1",
               {plate});
}

void Database::check_car_fields(const Json& data) {
    const Json& m = record_map(data);
    for (auto f : CAR_FIELDS)
        if (const auto it = m.find(f); it != m.end()) field_value(f, *it);
}

// Column names in the SQL text come from CAR_FIELDS alone, never from the
// caller's keys; every value is bound.
std::int64_t Database::add_car(std::int64_t customer_id, const Json& data) {
    const Json& m = record_map(data);
    std::string names = "customer_id";
    std::string marks = "?";
    Params values{customer_id};
    for (auto f : CAR_FIELDS) {
        const auto it = m.find(f);
        if (it == m.end()) continue;
        names.append(", ").append(f);
        marks += ", ?";
        values.push_back(field_value(f, *it));
    }
    values.emplace_back(db::now_iso());
    return run("INSERT INTO cars(" + names + ", created_at) VALUES(" + marks + ", ?)", values);
}

void Database::save_car(std::int64_t car_id, const Json& data) {
    const Json& m = record_map(data);
    std::string sets;
    Params values;
    for (auto f : CAR_FIELDS) {
        const auto it = m.find(f);
        if (it == m.end()) continue;
        if (!sets.empty()) sets += ", ";
        sets.append(f).append(" = ?");
        values.push_back(field_value(f, *it));
    }
    if (values.empty()) return;
    values.emplace_back(car_id);
    run("UPDATE cars SET " + sets + " WHERE id = ?", values);
}

void Database::transfer_car(std::int64_t car_id, std::int64_t customer_id) {
    run("UPDATE cars SET customer_id = ? WHERE id = ?", {customer_id, car_id});
}

void Database::archive_car(std::int64_t car_id, bool on) {
    if (!on) {
        run("UPDATE cars SET archived_at = NULL, archived_with = NULL WHERE id = ?", {car_id});
        return;
    }
    // Archiving again keeps the stamp and the mark the vehicle has: one that
    // left with its customer must still carry them, or the customer's restore
    // would leave it behind. The mark 0 names no customer, so no customer's
    // restore takes the vehicle along.
    run("UPDATE cars SET archived_at = ?, archived_with = 0 WHERE id = ? AND "
        "(archived_at IS NULL OR archived_at = '')",
        {db::now_iso(), car_id});
}

void Database::delete_car(std::int64_t car_id) {
    // The count and the deletes share one hold of the lock, so no document can
    // be issued for the vehicle in between.
    transaction([&] {
        if (car_doc_count(car_id) != 0)
            throw ValueError("K autu existují doklady, natrvalo ho smazat nejde.");
        run("DELETE FROM intervals WHERE car_id = ?", {car_id});
        // Row ids are given out again, so nothing may keep pointing at the
        // deleted rows: a later vehicle would inherit the link.
        run("UPDATE documents SET repair_id = NULL WHERE repair_id IN "
            "(SELECT id FROM repairs WHERE car_id = ?)",
            {car_id});
        run("DELETE FROM repairs WHERE car_id = ?", {car_id});
        run("DELETE FROM photos WHERE car_id = ?", {car_id});
        run("UPDATE appointments SET car_id = NULL WHERE car_id = ?", {car_id});
        // Documents keep their frozen snapshot of the vehicle.
        run("UPDATE documents SET car_id = NULL WHERE car_id = ?", {car_id});
        run("DELETE FROM cars WHERE id = ?", {car_id});
    });
}

std::int64_t Database::save_interval(std::int64_t car_id, std::string_view kind, const Json& data,
                                     std::optional<std::int64_t> interval_id) {
    Params values = interval_values(data);
    if (interval_id && *interval_id != 0) {
        values.emplace_back(*interval_id);
        values.emplace_back(car_id);
        run(std::string(INTERVAL_SET) + " AND car_id = ?", values);
        return *interval_id;
    }
    // Held across the look-up and the write, so two saves of one kind cannot
    // both insert.
    std::lock_guard g(lock());
    const Json row = one("SELECT id FROM intervals WHERE car_id = ? AND kind = ? AND kind != 'custom'",
                         {car_id, std::string(kind)});
    if (!row.is_null()) {
        const std::int64_t id = row["id"].get<std::int64_t>();
        values.emplace_back(id);
        run(INTERVAL_SET, values);
        return id;
    }
    return run("INSERT INTO intervals(car_id, kind, name, mode, every_km, every_months, last_day, "
               "last_km, warn_days) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {car_id, std::string(kind), values[0], values[1], values[2], values[3], values[4],
                values[5], values[6]});
}

void Database::delete_interval(std::int64_t car_id, std::optional<std::string> kind,
                               std::optional<std::int64_t> interval_id) {
    if (interval_id && *interval_id != 0) {
        run("DELETE FROM intervals WHERE id = ? AND car_id = ?", {*interval_id, car_id});
        return;
    }
    // Without a kind nothing matches, as a NULL kind equals no row.
    run("DELETE FROM intervals WHERE car_id = ? AND kind = ?",
        {car_id, kind ? Json(*kind) : Json(nullptr)});
}

// The latest repair day of each vehicle from one sequential read of the
// repair rows. A per-vehicle MAX through the index seeks the table once per
// repair, and on a large shop that seek was most of an overview's time.
std::unordered_map<std::int64_t, std::string> Database::last_visits() {
    std::unordered_map<std::int64_t, std::string> out;
    std::lock_guard g(lock());
    store::Statement st(live(), "SELECT car_id, day FROM repairs");
    const Row row(st.stmt);
    while (st.step()) {
        const std::string_view day = row.text(1);
        std::string& latest = out[row.integer(0)];
        if (day > latest) latest.assign(day);
    }
    return out;
}

}  // namespace temdix
