// The lookups of the page's calls by a row's owner, and the number check of a
// saved document, as the store plans them: every statement a call runs is
// caught as it starts, and none of them may read a table whole. A big shop
// would feel each such read in every call.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using test::ScopedEnv;

// The SQL text of every statement that call runs, as SQLite starts it, with
// the values bound to it written in: the plan of a LIKE depends on its pattern.
std::vector<std::string> statements_of(Database& db, const std::function<void()>& call) {
    std::vector<std::string> seen;
    sqlite3* conn = db.conn();
    sqlite3_trace_v2(
        conn, SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* statement, void* text) {
            // A trigger's statements show as a comment naming it; we make none.
            if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
            char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
            static_cast<std::vector<std::string>*>(out)->push_back(sql ? sql : "");
            sqlite3_free(sql);
            return 0;
        },
        &seen);
    try {
        call();
    } catch (...) {
        sqlite3_trace_v2(conn, 0, nullptr, nullptr);
        throw;
    }
    sqlite3_trace_v2(conn, 0, nullptr, nullptr);
    return seen;
}

// The steps of the statement's plan that read a table or an index whole
// ("SCAN documents", "SCAN k USING INDEX …").
std::vector<std::string> scans_of(Database& db, const std::string& sql) {
    std::lock_guard guard(db.lock());
    sqlite3* conn = db.conn();
    sqlite3_stmt* st = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    EXPECT_EQ(sqlite3_prepare_v2(conn, explain.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn);
    std::vector<std::string> scans;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string step = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        if (step.starts_with("SCAN ") && step != "SCAN CONSTANT ROW") scans.push_back(step);
    }
    sqlite3_finalize(st);
    return scans;
}

class QueryPlans : public test::StoreTest {
protected:
    QueryPlans() {
        db->set_setting("supplier_name", "Autoservis Brázda");
        cid = db->save_customer({{"kind", "company"}, {"name", "Dopravní s.r.o."}, {"street", "Polní 5"},
                                 {"city", "Brno"}, {"zip", "602 00"}});
        car = db->add_car(cid, {{"spz", "1B2 3456"}, {"make", "Škoda"}, {"model", "Octavia"}});
        // A customer whose vehicle has one of everything but documents, to go.
        leaving = db->save_customer({{"name", "Jana Nová"}});
        spare = db->add_car(leaving, {{"spz", "2CD 6789"}});
        mechanic = db->save_mechanic(std::nullopt, "Pavel", "#336699");
        for (const Id k : {car, spare}) {
            photo = db->add_photo(k, "photo" + std::to_string(k));
            db->save_interval(k, "oil", {{"mode", "km"}, {"every_km", 15000}});
            db->save_repair({{"car_id", k}, {"day", "2026-11-02"}, {"km", 1000}, {"title", "Olej"},
                             {"parts", ""}, {"works", "[]"}, {"note", ""}, {"mechanic", ""}, {"items", "[]"}});
            db->save_appointment({{"mechanic_id", mechanic}, {"day", "2026-12-07"}, {"start_min", 480},
                                  {"end_min", 540}, {"customer_id", db->car(k)["owner_id"]}, {"car_id", k},
                                  {"name", ""}, {"car_text", ""}, {"phone", ""}, {"work", "Olej"},
                                  {"status", "planned"}});
        }
        const Json saved = api.save_document(
            {{"type", "invoice"}, {"customer_id", cid}, {"car_id", car}, {"issue", "4. 12. 2026"},
             {"number", "F 2026/0001"},
             {"items", {{{"description", "Výměna oleje"}, {"quantity", 1}, {"price", "1 200"}},
                        {{"description", "Filtr"}, {"quantity", 1}, {"price", "300"}}}}},
            nullptr);
        EXPECT_EQ(saved["ok"], true) << saved.dump();
        doc = saved.value("id", Id{0});
    }

    using Id = value::Id;
    ScopedEnv home_{"TEMDIX_HOME", dir.path().c_str()};
    ScopedEnv no_open_{"TEMDIX_NO_OPEN", "1"};
    test::FixedClock clock_{"2026-12-05T09:05:33"};
    Api api{*db};
    Id cid = 0, car = 0, leaving = 0, spare = 0, mechanic = 0, photo = 0, doc = 0;
};

TEST_F(QueryPlans, LookupsByOwnerAndTheYearsNumbersSearchAnIndex) {
    const Json form = api.document_form("invoice", doc, nullptr, nullptr, nullptr, nullptr);
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"a document's detail", [&] { api.document(doc); }},
        {"a paid mark", [&] { api.mark_paid(doc, true); }},
        {"a cancel", [&] { api.cancel_document(doc, true); }},
        {"a print", [&] { api.print_document(doc); }},
        {"an edit's form", [&] { api.document_form("invoice", doc, nullptr, nullptr, nullptr, nullptr); }},
        {"an edit saved", [&] { EXPECT_EQ(api.save_document(form, doc)["ok"], true); }},
        {"a customer's vehicles and documents",
         [&] {
             db->customer_cars(cid);
             db->customer_doc_count(cid);
         }},
        {"a vehicle's detail", [&] { api.car(car); }},
        {"a vehicle's last mileage", [&] { db->last_km(car); }},
        {"a main photo chosen", [&] { db->set_main_photo(car, photo); }},
        {"a mechanic's column removed", [&] { db->remove_mechanic(mechanic); }},
        {"a customer archived and restored",
         [&] {
             db->archive_customer(leaving, true);
             db->archive_customer(leaving, false);
         }},
        {"a vehicle deleted", [&] { db->delete_car(spare); }},
        {"a customer deleted", [&] { db->delete_customer(leaving); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto statements = statements_of(*db, c.call);
        EXPECT_FALSE(statements.empty());
        for (const std::string& sql : statements)
            EXPECT_EQ(scans_of(*db, sql), std::vector<std::string>{}) << sql;
    }
}

}  // namespace
}  // namespace temdix
