// The repair history of vehicles: entries made by hand, the highest known
// mileage and the odometer, which only ever goes up. Rows that mirror a
// document are written with the documents.

#include <cmath>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/values.hpp"

namespace temdix {
namespace {

// Mileages are whole kilometres; a REAL that slipped into a column still
// counts by its whole part, anything that is not a number does not count.
std::optional<std::int64_t> km_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

Json Database::car_repairs(std::int64_t car_id) {
    return q("SELECT * FROM repairs WHERE car_id = ? ORDER BY day DESC, id DESC", {car_id});
}

Json Database::repair(std::int64_t repair_id) {
    return one("SELECT * FROM repairs WHERE id = ?", {repair_id});
}

std::int64_t Database::save_repair(const Json& data, std::optional<std::int64_t> repair_id) {
    if (!data.is_object()) throw ValueError("Údaje opravy chybí.");
    if (const auto km = data.find("km");
        km != data.end() && km->is_number() && !value::is_mileage(km_of(*km).value_or(-1)))
        throw ValueError(value::MILEAGE_REFUSAL);
    Params values;
    std::string sets, names;
    for (auto field : REPAIR_FIELDS) {
        const auto it = data.find(field);
        if (it == data.end()) throw ValueError("Opravě chybí údaj „" + std::string(field) + "“.");
        values.push_back(*it);
        const std::string sep = sets.empty() ? "" : ", ";
        sets += sep + std::string(field) + " = ?";
        names += sep + std::string(field);
    }
    if (repair_id && *repair_id != 0) {
        values.push_back(*repair_id);
        run("UPDATE repairs SET " + sets + " WHERE id = ?", values);
        return *repair_id;
    }
    values.push_back(db::now_iso());
    return run("INSERT INTO repairs(" + names +
                   ", doc_ref, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, "
                   "?, ?, '', ?)",
               values);
}

std::optional<std::int64_t> Database::last_km(std::int64_t car_id) {
    std::optional<std::int64_t> best;
    auto consider = [&](const Json& v) {
        const auto km = km_of(v);
        if (km && *km != 0 && (!best || *km > *best)) best = km;
    };
    consider(one("SELECT MAX(km) AS km FROM repairs WHERE car_id = ?", {car_id})["km"]);
    if (const Json car = one("SELECT km FROM cars WHERE id = ?", {car_id}); !car.is_null())
        consider(car["km"]);
    return best;
}

void Database::delete_repair(std::int64_t repair_id) {
    run("DELETE FROM repairs WHERE id = ?", {repair_id});
}

void Database::bump_car_km(std::int64_t car_id, std::optional<std::int64_t> km) {
    // Nothing is lower than an unknown reading, so none changes nothing.
    if (!km) return;
    if (!value::is_mileage(*km)) throw ValueError(value::MILEAGE_REFUSAL);
    run("UPDATE cars SET km = ? WHERE id = ? AND (km IS NULL OR km < ?)", {*km, car_id, *km});
}

}  // namespace temdix
