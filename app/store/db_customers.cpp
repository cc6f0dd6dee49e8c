// Customer rows: reads for the pages and the home board, saving, and the three
// ways a customer leaves (archive, anonymise, permanent delete).

#include <chrono>
#include <cmath>
#include <unordered_map>

#include "app/core/clock.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/values.hpp"

namespace temdix {
namespace {

// Far enough for any inspection horizon, near enough that the date arithmetic
// stays inside the calendar.
constexpr std::int64_t MAX_DAYS = 3'000'000;

// Negative limits would read as "no limit" to SQLite; none of them means that.
std::int64_t row_limit(std::int64_t limit) { return limit < 0 ? 0 : limit; }

Json customer_value(const Json& data, std::string_view field) {
    const auto it = data.find(field);
    if (it == data.end() || !value::truthy(*it)) return "";
    return *it;
}

}  // namespace

Json Database::customer(std::int64_t cid) { return one("SELECT * FROM customers WHERE id = ?", {cid}); }

Json Database::customer_cars(std::int64_t cid) {
    return q("SELECT * FROM cars WHERE customer_id = ? AND archived_at IS NULL ORDER BY id", {cid});
}

std::int64_t Database::customer_doc_count(std::int64_t cid) {
    return one("SELECT COUNT(*) AS n FROM repairs r JOIN cars k ON k.id = r.car_id "
               "WHERE k.customer_id = ? AND r.doc_ref != ''",
               {cid})["n"]
        .get<std::int64_t>();
}

Json Database::recent_customers(std::int64_t limit) {
    // Two openings within one second still list the later row first.
    return q("SELECT id, name FROM customers WHERE archived_at IS NULL AND opened_at IS NOT NULL "
             "ORDER BY opened_at DESC, id DESC LIMIT ?",
             {row_limit(limit)});
}

Json Database::stk_soon(std::string_view today, std::int64_t days) {
    const auto day = clock::parse_iso_date(today);
    if (!day) throw ValueError("Datum „" + std::string(today) + "“ není platné.");
    if (days < -MAX_DAYS || days > MAX_DAYS) throw ValueError("Počet dní je mimo kalendář.");
    const std::chrono::year_month_day until{std::chrono::sys_days(*day) + std::chrono::days(days)};
    if (!until.ok() || until.year() < std::chrono::year(1) || until.year() > std::chrono::year(9999))
        throw ValueError("Počet dní je mimo kalendář.");
    return q("SELECT k.id AS car_id, k.make, k.model, k.spz, k.stk_until, c.id AS customer_id, "
             "c.name, c.phone FROM cars k JOIN customers c ON c.id = k.customer_id "
             "WHERE k.archived_at IS NULL AND c.archived_at IS NULL AND k.stk_until IS NOT NULL "
             "AND k.stk_until <= ? ORDER BY k.stk_until",
             {clock::iso_date(until)});
}

Json Database::customers_pick(const Json& text, std::int64_t limit) {
    const std::string t = db::plain(value::text_unless_null(text));
    const std::string like = "%" + t + "%";
    return q("SELECT id, name, phone, city FROM customers WHERE archived_at IS NULL "
             "AND (? = '' OR plain(name) LIKE ? OR plain(phone) LIKE ?) "
             "ORDER BY opened_at DESC NULLS LAST, name LIMIT ?",
             {t, like, like, row_limit(limit)});
}

Json Database::customers_overview() {
    std::lock_guard g(lock());
    // The two computed keys are selected as placeholders so that each record
    // is built at its final size instead of growing afterwards.
    Json customers = q("SELECT id, kind, name, phone, street, city, archived_at, "
                       "NULL AS last_visit, NULL AS cars FROM customers");
    Json cars = q("SELECT id, customer_id, make, model, spz, vin, stk_until, color, archived_at "
                  "FROM cars ORDER BY id");
    const auto visits = last_visits();

    struct Owned {
        std::vector<Json*> cars;
        std::string last_visit;  // over every vehicle, archived ones too
    };
    std::unordered_map<std::int64_t, Owned> by_owner;
    by_owner.reserve(customers.size());
    for (auto& k : cars) {
        Owned& o = by_owner[k["customer_id"].get<std::int64_t>()];
        o.cars.push_back(&k);
        const auto v = visits.find(k["id"].get<std::int64_t>());
        if (v != visits.end() && v->second > o.last_visit) o.last_visit = v->second;
    }

    const auto stamp = [](const Json& v) { return v.is_string() ? v.get<std::string>() : ""; };
    for (auto& c : customers) {
        Json listed = Json::array();
        Json last_visit = nullptr;
        const auto it = by_owner.find(c["id"].get<std::int64_t>());
        if (it != by_owner.end()) {
            const std::string own = stamp(c["archived_at"]);
            // A vehicle belongs on the list when it shares the customer's state:
            // active with an active customer, or archived together with it.
            for (Json* k : it->second.cars)
                if (stamp((*k)["archived_at"]) == own) listed.push_back(std::move(*k));
            if (!it->second.last_visit.empty()) last_visit = it->second.last_visit;
        }
        c["last_visit"] = std::move(last_visit);
        c["cars"] = std::move(listed);
    }
    return customers;
}

void Database::mark_opened(std::int64_t customer_id) {
    run("UPDATE customers SET opened_at = ? WHERE id = ?", {db::now_iso(), customer_id});
}

std::int64_t Database::save_customer(const Json& data, std::optional<std::int64_t> cid) {
    static const Json no_data = Json::object();
    const Json& fields = data.is_object() ? data : no_data;
    Params values;
    values.reserve(CUSTOMER_FIELDS.size() + 2);
    for (auto f : CUSTOMER_FIELDS) values.push_back(customer_value(fields, f));

    if (cid && *cid != 0) {
        values.push_back(*cid);
        run("UPDATE customers SET kind = ?, name = ?, phone = ?, email = ?, street = ?, city = ?, "
            "zip = ?, ico = ?, dic = ?, note = ? WHERE id = ?",
            values);
        return *cid;
    }
    const std::string now = db::now_iso();
    values.push_back(now);
    values.push_back(now);
    return run("INSERT INTO customers(kind, name, phone, email, street, city, zip, ico, dic, note, "
               "created_at, opened_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               values);
}

void Database::archive_customer(std::int64_t cid, bool on) {
    transaction([&] {
        const Json row = one("SELECT archived_at FROM customers WHERE id = ?", {cid});
        const Json current = row.is_null() ? Json() : row["archived_at"];
        const bool archived = current.is_string() && !current.get<std::string>().empty();
        if (on) {
            // Archiving again keeps the stamp the customer has: the vehicles that
            // left with it carry that stamp, and the restore finds them by it.
            const Json stamp = archived ? current : Json(db::now_iso());
            run("UPDATE customers SET archived_at = ? WHERE id = ?", {stamp, cid});
            run("UPDATE cars SET archived_at = ? WHERE customer_id = ? AND archived_at IS NULL",
                {stamp, cid});
        } else {
            run("UPDATE customers SET archived_at = NULL WHERE id = ?", {cid});
            if (archived)
                run("UPDATE cars SET archived_at = NULL WHERE customer_id = ? AND archived_at = ?",
                    {cid, current});
        }
    });
}

void Database::anonymize_customer(std::int64_t cid) {
    run("UPDATE customers SET name = ?, phone = '', email = '', street = '', city = '', zip = '', "
        "note = '', opened_at = NULL WHERE id = ?",
        {"Smazaný zákazník", cid});
}

void Database::delete_customer(std::int64_t cid) {
    // The count and the deletes share one hold of the lock, so no document can
    // be issued for the customer in between.
    transaction([&] {
        if (customer_doc_count(cid) != 0)
            throw ValueError("Zákazník má doklady, natrvalo ho smazat nejde.");
        const std::string cars = "(SELECT id FROM cars WHERE customer_id = ?)";
        run("DELETE FROM intervals WHERE car_id IN " + cars, {cid});
        // Row ids are given out again, so nothing may keep pointing at the
        // deleted rows: a later customer or vehicle would inherit it.
        run("UPDATE documents SET repair_id = NULL WHERE repair_id IN "
            "(SELECT id FROM repairs WHERE car_id IN " + cars + ")",
            {cid});
        run("DELETE FROM repairs WHERE car_id IN " + cars, {cid});
        run("DELETE FROM photos WHERE car_id IN " + cars, {cid});
        run("UPDATE appointments SET customer_id = NULL, car_id = NULL WHERE customer_id = ?", {cid});
        run("UPDATE appointments SET car_id = NULL WHERE car_id IN " + cars, {cid});
        // Documents keep their frozen snapshot of the parties.
        run("UPDATE documents SET customer_id = NULL WHERE customer_id = ?", {cid});
        run("UPDATE documents SET car_id = NULL WHERE car_id IN " + cars, {cid});
        run("DELETE FROM cars WHERE customer_id = ?", {cid});
        run("DELETE FROM customers WHERE id = ?", {cid});
    });
}

}  // namespace temdix
