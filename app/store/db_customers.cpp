// Customer rows: reads for the pages and the home board, saving, and the three
// ways a customer leaves (archive, anonymise, permanent delete).

#include <chrono>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "app/core/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/db_statement.hpp"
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
    std::lock_guard g(lock());
    // SQLite refuses a pattern over its length limit; the plain form holds no
    // wildcard, so such a text is looked for as it stands.
    if (std::cmp_greater(like.size(), sqlite3_limit(live(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)))
        return q("SELECT id, name, phone, city FROM customers WHERE archived_at IS NULL "
                 "AND (instr(plain(name), ?) > 0 OR instr(plain(phone), ?) > 0) "
                 "ORDER BY opened_at DESC NULLS LAST, name LIMIT ?",
                 {t, t, row_limit(limit)});
    return q("SELECT id, name, phone, city FROM customers WHERE archived_at IS NULL "
             "AND (? = '' OR plain(name) LIKE ? OR plain(phone) LIKE ?) "
             "ORDER BY opened_at DESC NULLS LAST, name LIMIT ?",
             {t, like, like, row_limit(limit)});
}

namespace {

// Archive stamps compare as text; none is the empty one.
std::string_view stamp_of(const Row& row, int i) {
    return row.is_text(i) ? row.text(i) : std::string_view();
}

}  // namespace

void Database::customers_overview(OverviewVisitor& visitor) {
    using V = OverviewVisitor;
    std::lock_guard g(lock());
    const auto visits = last_visits();
    sqlite3* c = live();
    // Both in customer order, read side by side: each customer's vehicles
    // come right before the next customer, and nothing is kept in between.
    store::Statement customers(c, "SELECT id, kind, name, phone, street, city, archived_at "
                                  "FROM customers ORDER BY id");
    store::Statement cars(c, "SELECT id, customer_id, make, model, spz, vin, stk_until, color, "
                             "archived_at FROM cars ORDER BY customer_id, id");
    const Row customer(customers.stmt), car(cars.stmt);
    bool more_cars = cars.step();
    std::string last;
    while (customers.step()) {
        const std::int64_t id = customer.integer(V::C_ID);
        while (more_cars && car.integer(V::K_CUSTOMER_ID) < id) more_cars = cars.step();
        const std::string_view own = stamp_of(customer, V::C_ARCHIVED_AT);
        last.clear();  // over every vehicle, archived ones too
        for (; more_cars && car.integer(V::K_CUSTOMER_ID) == id; more_cars = cars.step()) {
            // A vehicle belongs on the list when it shares the customer's state:
            // active with an active customer, or archived together with it.
            if (stamp_of(car, V::K_ARCHIVED_AT) == own) visitor.car(car);
            const auto v = visits.find(car.integer(V::K_ID));
            if (v != visits.end() && v->second > last) last = v->second;
        }
        visitor.customer(customer, last);
    }
}

Json Database::customers_overview() {
    struct Records final : OverviewVisitor {
        Json out = Json::array();
        Json cars = Json::array();
        static Json record(const Row& row, std::size_t room) {
            Json r = Json::object();
            auto& fields = r.get_ref<Json::object_t&>();
            fields.reserve(static_cast<std::size_t>(row.size()) + room);
            for (int i = 0; i < row.size(); ++i) fields.emplace_back(row.name(i), row.value(i));
            return r;
        }
        void car(const Row& k) override { cars.push_back(record(k, 0)); }
        void customer(const Row& c, std::string_view last_visit) override {
            Json r = record(c, 2);
            r["last_visit"] = last_visit.empty() ? Json(nullptr) : Json(last_visit);
            r["cars"] = std::exchange(cars, Json::array());
            out.push_back(std::move(r));
        }
    } records;
    customers_overview(records);
    return std::move(records.out);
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
            run("UPDATE cars SET archived_at = ?, archived_with = ? WHERE customer_id = ? AND "
                "archived_at IS NULL",
                {stamp, cid, cid});
        } else {
            run("UPDATE customers SET archived_at = NULL WHERE id = ?", {cid});
            // The vehicles the archiving took along name it; one archived on
            // its own in the same second shares the stamp but not the mark.
            // Vehicles archived before the mark existed have none and go by
            // the stamp alone, as they always did.
            if (archived)
                run("UPDATE cars SET archived_at = NULL, archived_with = NULL WHERE customer_id = ? "
                    "AND (archived_with = ? OR (archived_with IS NULL AND archived_at = ?))",
                    {cid, cid, current});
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
