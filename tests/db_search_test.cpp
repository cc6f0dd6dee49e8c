#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "support.hpp"

namespace temdix {
namespace {

// A small shop: names that rank against each other, a plate with a blank and
// one with a hyphen, an archived vehicle and an archived customer.
class CustomerSearch : public test::StoreTest {
protected:
    CustomerSearch() {
        kos = db->save_customer({{"name", "Ivo Kos"},
                                 {"phone", "600 111 222"},
                                 {"email", "ivo@kos.cz"},
                                 {"city", "Brno"},
                                 {"street", "Lidická 5"}});
        db->add_car(kos, {{"make", "Škoda"},
                          {"model", "Octavia"},
                          {"spz", "2AB 4512"},
                          {"vin", "TMBJJ7NE8J0123456"}});
        db->archive_car(db->add_car(kos, {{"make", "Ford"}, {"model", "Mondeo"}, {"spz", "9Z9 9999"}}));
        petr = db->save_customer({{"name", "Petr Novák"}, {"phone", "777123456"}, {"city", "Kostelec"}});
        db->add_car(petr, {{"make", "Ford"}, {"model", "Focus"}, {"spz", "1B2-3456"}});
        zaneta = db->save_customer({{"name", "Žaneta Nováková"}, {"city", "Ostrava"}});
        const auto gone = db->save_customer({{"name", "Adam Novák"}, {"city", "Brno"}});
        db->archive_customer(gone);
        petr_again = db->save_customer({{"name", "petr novák"}, {"ico", "27074358"}});
        cenek = db->save_customer({{"name", "Čeněk Zelený"}, {"city", "Brno"}});
        zdena = db->save_customer({{"name", "Zdena Adamová"}, {"city", "Brno"}});
        eva = db->save_customer({{"name", "Nováková Eva"}});
    }

    std::vector<std::int64_t> found(const Json& text, std::int64_t limit = 40) {
        std::vector<std::int64_t> out;
        for (const auto& r : db->search(text, limit)) out.push_back(r["id"].get<std::int64_t>());
        return out;
    }

    std::int64_t kos, petr, zaneta, petr_again, cenek, zdena, eva;
};

TEST_F(CustomerSearch, FindsAndRanksByTheFirstWord) {
    const std::vector<std::pair<Json, std::vector<std::int64_t>>> cases{
        {nullptr, {}},
        {"", {}},
        {" ,  - ,", {}},
        {"ivo kos", {kos}},
        {"Kos, Ivo", {kos}},
        // Score 1 for the name, 2 for the town.
        {"kos", {kos, petr}},
        // Score 0 first; equal names keep ascending id; ž sorts after p.
        {"novák", {eva, petr, petr_again, zaneta}},
        // Score 2 all: the lower-cased names decide, č after z.
        {"brno", {kos, zdena, cenek}},
        {"octavia brno", {kos}},
        {"ŠKODA kos", {kos}},
        {"octavia ostrava", {}},
        {"2AB 4512", {kos}},
        {"2ab4512", {kos}},
        {"2ab-4512", {kos}},
        {"1b2 3456", {petr}},
        {"1b23456", {petr}},
        {"600 111 222", {kos}},
        {"777 123 456", {petr}},
        {"NE8J01", {kos}},
        {"27074358", {petr_again}},
        {"lidická", {kos}},
        // A word stays inside one field ...
        {"kos600", {}},
        // ... unless several words run together over name, phone and vehicles.
        {"kos6 00", {kos}},
        {"ivokos 600111222škodaoc", {kos}},
        // Archived vehicles and customers give nothing away.
        {"mondeo", {}},
        {"9z99999", {}},
        {"adam", {zdena}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(found(text), expected) << text;
}

TEST_F(CustomerSearch, LimitAppliesAfterSorting) {
    EXPECT_EQ(found("novák", 2), (std::vector<std::int64_t>{eva, petr}));
    EXPECT_TRUE(found("novák", 0).empty());
    EXPECT_TRUE(found("novák", -3).empty());
}

TEST_F(CustomerSearch, ResultsCarryTheActiveVehicles) {
    const Json rows = db->search("ivo");
    ASSERT_EQ(rows.size(), 1u);
    const Json& r = rows[0];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "phone", "city", "email", "street", "ico",
                                              "cars", "car_text"}));
    EXPECT_EQ(r["cars"], Json::parse(R"([{"name":"Škoda Octavia","spz":"2AB 4512"}])"));
    EXPECT_EQ(r["car_text"], "Škoda Octavia 2AB 4512 TMBJJ7NE8J0123456");

    // Separators inside a vehicle's texts stay its own.
    db->add_car(kos, {{"make", "Dacia;;"}, {"model", "Lo|gan"}, {"spz", "3C|2;;7741"}});
    EXPECT_EQ(db->search("ivo kos")[0]["cars"][1],
              (Json{{"name", "Dacia;; Lo|gan"}, {"spz", "3C|2;;7741"}}));

    const Json none = db->search("ostrava")[0];
    EXPECT_EQ(none["cars"], Json::array());
    EXPECT_EQ(none["car_text"], "   ");

    // The same as the grouped join gives them.
    std::map<std::int64_t, Json> grouped;
    for (const auto& g : db->q(
             "SELECT c.id, json_group_array(json_object('name', k.make || ' ' || k.model, 'spz', "
             "k.spz)) FILTER (WHERE k.id IS NOT NULL) AS cars, "
             "GROUP_CONCAT(COALESCE(k.make, '') || ' ' || COALESCE(k.model, '') || ' ' || "
             "COALESCE(k.spz, '') || ' ' || COALESCE(k.vin, ''), ' ') AS car_text "
             "FROM customers c LEFT JOIN cars k ON k.customer_id = c.id AND k.archived_at IS NULL "
             "WHERE c.archived_at IS NULL GROUP BY c.id"))
        grouped[g["id"].get<std::int64_t>()] = g;
    const Json all = db->search("%");  // no customer has it: the two-word path is not taken
    EXPECT_TRUE(all.empty());
    for (const char* text : {"a", "o", "2", "ivo"})
        for (const auto& r : db->search(text)) {
            const Json& g = grouped.at(r["id"].get<std::int64_t>());
            const Json cars = g["cars"].is_null() ? Json::array() : Json::parse(g["cars"].get<std::string>());
            EXPECT_EQ(r["cars"], cars) << r["id"];
            EXPECT_EQ(r["car_text"], g["car_text"]) << r["id"];
        }
}

}  // namespace
}  // namespace temdix

namespace temdix {
namespace {

// The search keeps the normalised customers between calls; every kind of
// write must show up in the very next search.
TEST_F(CustomerSearch, SeesEveryChangeAtOnce) {
    EXPECT_EQ(found("Kos"), (std::vector<std::int64_t>{kos, petr}));

    db->save_customer({{"name", "Ivo Kosík"}}, kos);
    EXPECT_EQ(found("kosík"), (std::vector<std::int64_t>{kos}));

    const auto fresh = db->save_customer({{"name", "Karel Koslík"}});
    EXPECT_EQ(found("koslík"), (std::vector<std::int64_t>{fresh}));

    db->add_car(fresh, {{"make", "Tatra"}, {"spz", "7T7 7777"}});
    EXPECT_EQ(found("tatra"), (std::vector<std::int64_t>{fresh}));

    db->archive_customer(fresh);
    EXPECT_TRUE(found("koslík").empty());

    // Writes that bypass the record methods count too.
    db->run("UPDATE customers SET name = 'Ota Hrubý' WHERE id = ?", {petr});
    EXPECT_EQ(found("hrubý"), (std::vector<std::int64_t>{petr}));
    db->q("UPDATE customers SET city = 'Zlín' WHERE id = ?", {zaneta});
    EXPECT_EQ(found("zlín"), (std::vector<std::int64_t>{zaneta}));
    const std::string direct = "UPDATE customers SET city = 'Kolín' WHERE id = " + std::to_string(zaneta);
    sqlite3_exec(db->conn(), direct.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(found("kolín"), (std::vector<std::int64_t>{zaneta}));

    // A rolled-back write leaves the search where the data is.
    EXPECT_THROW(db->transaction([&] {
        db->run("UPDATE customers SET name = 'Nikdo' WHERE id = ?", {eva});
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_TRUE(found("nikdo").empty());
    EXPECT_EQ(found("eva"), (std::vector<std::int64_t>{eva}));

    // A second program on the same file commits rows this one never saw.
    Database other(dir.path() / "temdix.db");
    const auto theirs = other.save_customer({{"name", "Oto Cizí"}});
    EXPECT_EQ(found("cizí"), (std::vector<std::int64_t>{theirs}));
    other.save_customer({{"name", "Ivo Kos"}}, theirs);
    EXPECT_TRUE(found("cizí").empty());
}

}  // namespace
}  // namespace temdix

namespace temdix {
namespace {

// Each write brings only the entries it touched up to date: the view stays,
// and the next search finds the change. What names no rows drops it whole.
TEST_F(CustomerSearch, ViewFollowsEachWriteWithoutReadingAllAgain) {
    using Ids = std::vector<std::int64_t>;
    found("kos");
    const auto reads = db->search_full_reads();
    const std::int64_t tatra = db->add_car(zdena, {{"make", "Tatra"}, {"spz", "7T7 7777"}});
    const std::int64_t fresh_id = 1 + db->one("SELECT MAX(id) AS n FROM customers")["n"].get<std::int64_t>();
    struct Step {
        const char* what;
        std::function<void()> write;
        const char* text;
        Ids expected;
    };
    const std::vector<Step> steps{
        {"edit a name", [&] { db->save_customer({{"name", "Ivo Kosík"}}, kos); }, "kosík", {kos}},
        {"and again", [&] { db->save_customer({{"name", "Ota Malý"}}, kos); }, "kosík", {}},
        {"a car added", [] {}, "tatra", {zdena}},
        {"a car moved", [&] { db->transfer_car(tatra, cenek); }, "tatra", {cenek}},
        {"a car archived", [&] { db->archive_car(tatra); }, "tatra", {}},
        {"a car restored", [&] { db->archive_car(tatra, false); }, "tatra", {cenek}},
        {"a customer archived", [&] { db->archive_customer(cenek); }, "tatra", {}},
        {"and restored with it", [&] { db->archive_customer(cenek, false); }, "tatra", {cenek}},
        {"a car deleted", [&] { db->delete_car(tatra); }, "tatra", {}},
        {"a customer deleted", [&] { db->delete_customer(zdena); }, "adamová", {}},
        {"a card opened", [&] { db->mark_opened(petr); }, "777123456", {petr}},
        {"unrelated writes",
         [&] {
             db->set_setting("auto_backup", "0");
             db->save_appointment({{"day", "2026-03-02"}, {"start_min", 480}, {"end_min", 540},
                                   {"customer_id", petr}, {"name", "Petr"}, {"car_text", ""},
                                   {"phone", ""}, {"work", ""}, {"status", "planned"}});
         },
         "kostelec", {petr}},
        {"a refused save rolled back",
         [&] {
             EXPECT_ANY_THROW(db->transaction([&] {
                 db->save_customer({{"name", "Nikola Nový"}});
                 db->add_car(424242, {{"spz", "1N1 1111"}});
             }));
         },
         "nikola", {}},
        {"a new customer", [&] { db->save_customer({{"name", "Nikola Nový"}}); }, "nikola", {fresh_id}},
        {"a raw statement", [&] { db->run("UPDATE customers SET city = 'Zlín' WHERE id = ?", {eva}); },
         "zlín eva", {eva}},
    };
    for (const Step& s : steps) {
        s.write();
        EXPECT_EQ(found(s.text), s.expected) << s.what;
        EXPECT_EQ(db->search_full_reads(), reads) << s.what;
    }

    db->wipe();
    EXPECT_EQ(found("nikola"), Ids{});
    EXPECT_EQ(db->search_full_reads(), reads + 1);
}

// Searches under concurrent writes see the store before or after each write,
// never in between: a renamed customer is found once under one of its names,
// a moving car always with exactly one owner.
TEST_F(CustomerSearch, SearchesDuringWritesSeeWholeStates) {
    const std::int64_t tatra = db->add_car(kos, {{"make", "Tatra"}, {"spz", "7T7 7777"}});
    db->save_customer({{"name", "Beta Nula"}}, zdena);
    found("kos");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            db->save_customer({{"name", i % 2 ? "Alfa Nula" : "Beta Nula"}}, zdena);
            db->transaction([&] {
                db->transfer_car(tatra, i % 2 ? petr : kos);
                db->run("UPDATE customers SET note = ? WHERE id = ?", {std::to_string(i), petr});
            });
        }
        done = true;
    });
    int rounds = 0, torn = 0;
    while (!done || rounds < 10) {
        const Json named = db->search("nula");
        const Json owners = db->search("tatra");
        ++rounds;
        // Counted rather than asserted, so that the writer is always joined.
        if (named.size() != 1 || named[0]["id"] != zdena || owners.size() != 1 ||
            (owners[0]["id"] != kos && owners[0]["id"] != petr))
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << rounds << " rounds";
    EXPECT_EQ(found("alfa nula"), std::vector<std::int64_t>{zdena});
    EXPECT_EQ(found("tatra"), std::vector<std::int64_t>{petr});
}

}  // namespace
}  // namespace temdix
