// The weekly calendar's side of the store: mechanics are its columns, and the
// appointments sit in those columns with the texts the calendar shows.

#include <cmath>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"

namespace temdix {
namespace {

// The stored customer's name and phone win over the typed ones, even an empty
// stored phone; a vehicle without make and model shows the typed text.
constexpr std::string_view LISTED =
    "SELECT a.*, COALESCE(c.name, a.name) AS who, "
    "CASE WHEN c.id IS NOT NULL THEN c.phone ELSE a.phone END AS who_phone, "
    "COALESCE(NULLIF(TRIM(k.make || ' ' || k.model), ''), a.car_text) AS car, k.spz AS spz "
    "FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id "
    "LEFT JOIN cars k ON k.id = a.car_id ";

// A value from the page goes to SQLite as it is; a missing one as NULL.
Json stored_value(const Json& data, std::string_view field) {
    const auto it = data.find(field);
    return it == data.end() ? Json(nullptr) : *it;
}

}  // namespace

Json Database::mechanics() {
    return q("SELECT id, name, color FROM mechanics WHERE active = 1 ORDER BY position, id");
}

std::int64_t Database::save_mechanic(std::optional<std::int64_t> mid, std::string_view name,
                                     std::string_view color) {
    if (mid && *mid != 0) {
        run("UPDATE mechanics SET name = ?, color = ? WHERE id = ?",
            {std::string(name), std::string(color), *mid});
        return *mid;
    }
    // Two columns appended at once would otherwise both read the same last
    // position.
    std::lock_guard g(lock());
    const Json row = one("SELECT COALESCE(MAX(position), 0) + 1 AS p FROM mechanics");
    const Json position = row.is_null() ? Json(1) : row["p"];
    return run("INSERT INTO mechanics(name, position, color) VALUES(?, ?, ?)",
               {std::string(name), position, std::string(color)});
}

void Database::remove_mechanic(std::int64_t mid) {
    // An appointment saved between the check and the delete would make the
    // delete fail on the enforced reference; holding the lock keeps them one.
    std::lock_guard g(lock());
    if (!one("SELECT id FROM appointments WHERE mechanic_id = ? LIMIT 1", {mid}).is_null())
        run("UPDATE mechanics SET active = 0 WHERE id = ?", {mid});
    else
        run("DELETE FROM mechanics WHERE id = ?", {mid});
}

Json Database::appointments_on(std::string_view day) {
    Json rows =
        q(std::string(LISTED) + "WHERE a.day = ? ORDER BY a.start_min, a.id", {std::string(day)});
    // The day list shows who and car only.
    for (auto& r : rows) {
        r.erase("who_phone");
        r.erase("spz");
    }
    return rows;
}

Json Database::appointments_between(std::string_view first, std::string_view last) {
    return q(std::string(LISTED) + "WHERE a.day BETWEEN ? AND ? ORDER BY a.day, a.start_min, a.id",
             {std::string(first), std::string(last)});
}

Json Database::appointment(std::int64_t aid) {
    return one("SELECT * FROM appointments WHERE id = ?", {aid});
}

std::int64_t Database::save_appointment(const Json& data, std::optional<std::int64_t> aid) {
    if (!data.is_object()) throw ValueError("Údaje schůzky chybí.");
    Params values;
    std::string sets, names, marks;
    for (auto field : APPT_FIELDS) {
        values.push_back(stored_value(data, field));
        const std::string sep = sets.empty() ? "" : ", ";
        sets += sep + std::string(field) + " = ?";
        names += sep + std::string(field);
        marks += sep + "?";
    }
    if (aid && *aid != 0) {
        values.push_back(*aid);
        run("UPDATE appointments SET " + sets + " WHERE id = ?", values);
        return *aid;
    }
    values.push_back(db::now_iso());
    return run("INSERT INTO appointments(" + names + ", created_at) VALUES(" + marks + ", ?)",
               values);
}

void Database::delete_appointment(std::int64_t aid) {
    run("DELETE FROM appointments WHERE id = ?", {aid});
}

void Database::set_appointment_status(std::int64_t aid, std::string_view status) {
    run("UPDATE appointments SET status = ? WHERE id = ?", {std::string(status), aid});
}

Json Database::clashes(std::string_view day, std::optional<std::int64_t> mechanic_id,
                       std::int64_t start, std::int64_t end, std::optional<std::int64_t> exclude) {
    return q(
        "SELECT a.start_min, a.end_min, COALESCE(c.name, a.name) AS who "
        "FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id "
        "WHERE a.day = ? AND a.mechanic_id IS ? AND a.start_min < ? AND a.end_min > ? "
        "AND a.id != COALESCE(?, -1)",
        {std::string(day), mechanic_id ? Json(*mechanic_id) : Json(nullptr), end, start,
         exclude ? Json(*exclude) : Json(nullptr)});
}

}  // namespace temdix
