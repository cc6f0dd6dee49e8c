/*
 * Tests the repair side of Api: saving a repair from the dialog, refusing bad input, deleting and
 * restoring rows, and building the data of the repair dialog. Each test gets a fresh store from
 * test::StoreTest and a fixed clock, so "today" and every created_at stamp are known. Fixture rows
 * go in through db->run, and the tests read repairs and cars back with plain SQL to check what
 * save_repair, delete_repair, restore_repair and repair_form wrote. RepairDialog adds mechanics
 * and same-day appointments on top of the page fixture. The last test sends the same calls as JSON
 * requests through the bridge process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/shell/api.hpp"
#include "app/core/log.hpp"
#include "app/store/db.hpp"
#include "app/core/text.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// A shop on 5 December 2026 with one customer and two of its cars; the first
// car's odometer reads 100 000 km.
class RepairPage : public test::StoreTest {
  protected:
    // clock_ is declared before api, so members are built in that order and the clock is fixed
    // before now_iso stamps the rows below.
    RepairPage() : clock_("2026-12-05T10:00:00"), api(*db) {
        const std::string now = db::now_iso();
        // run's result is kept as the new row's id and becomes customer_id for both cars.
        owner = db->run(
            "INSERT INTO customers(name, phone, created_at) VALUES('Jana Malá', '777 1', ?)",
            {now});
        // This car's km of 100000 is the odometer value that OdometerOnlyRises and the last_km
        // checks compare against.
        car = db->run(
            "INSERT INTO cars(customer_id, make, model, spz, km, color, created_at) "
            "VALUES(?, 'Škoda', 'Fabia', '1AB 2345', 100000, 'modrá', ?)",
            {owner, now});
        // The second car has no model and no km, so its dialog name is the make alone.
        other_car = db->run(
            "INSERT INTO cars(customer_id, make, spz, created_at) VALUES(?, 'Ford', '2CD 1111', ?)",
            {owner, now});
    }
    // Every save goes to the first car; a null repair_id asks for a new row.
    Json save(const Json& data, const Json& repair_id = nullptr) {
        return api.save_repair(car, data, repair_id);
    }
    // Gives null when no row matches, which the delete and restore tests rely on.
    Json row(Json id) { return db->one("SELECT * FROM repairs WHERE id = ?", {id}); }
    Json car_km() { return db->one("SELECT km FROM cars WHERE id = ?", {car})["km"]; }
    // Writes a repair the way a document would, with a non-empty doc_ref. save_repair and
    // delete_repair refuse such rows, and repair_form splits its comma-separated parts text into
    // items. Its km of 98000 lies below the car's odometer.
    std::int64_t document_row(std::int64_t car_id) {
        return db->run(
            "INSERT INTO repairs(car_id, day, km, title, parts, doc_ref, price, created_at) "
            "VALUES(?, '2026-11-02', 98000, 'Servis', 'olej, filtr', 'F 2026/0007', 4200, ?)",
            {car_id, db::now_iso()});
    }

    test::FixedClock clock_;
    Api api;
    std::int64_t owner = 0, car = 0, other_car = 0;
};

// Smallest form that saves: today's date in the dialog's format and one work. Tests derive
// variants from it with with().
const Json BRAKES{{"date", "5. 12. 2026"}, {"works", {"Přední brzdy"}}};

// base is taken by value, so the shared constant stays untouched; update overwrites only the
// top-level keys named in changes.
Json with(Json base, const Json& changes) {
    base.update(changes);
    return base;
}

// Order matters where a case breaks several inputs: the date is checked before km, and km before
// content. The bad-date case on a document row shows the date is checked before the document
// refusal. No refusal may leave a row or move the odometer.
TEST_F(RepairPage, RefusalsComeInOrderAndNameTheField) {
    const Json doc = document_row(car);
    struct Case {
        const char* why;
        Json data;
        Json repair_id;
        const char* error;
        const char* field;  // "" when the refusal names no input
    };
    // The page shows these sentences verbatim, so they are compared as exact text.
    const char* BAD_DATE = "Datum zapište jako den. měsíc. rok, třeba 5. 12. 2026.";
    const char* FUTURE = "Oprava nemůže být v budoucnosti. Na budoucí termín použijte kalendář.";
    const char* BAD_KM = "Stav tachometru zapište jen číslicemi.";
    const char* TOO_FAR = "Stav tachometru musí být celé číslo od 0 do 99 999 999 km.";
    const char* EMPTY = "Vyberte, co se dělalo, nebo napište popis opravy.";
    // "187.400" and "187,4" are refused rather than read as grouping or decimals. Plain spaces
    // group digits ("100 000 000" reaches the range check), but a no-break space does not. A JSON
    // float is refused as not digits. Twenty nines, past any 64-bit integer, still get the range
    // message. A part with no name does not count as content.
    const Case cases[] = {
        {"no date", with(BRAKES, {{"date", ""}}), nullptr, BAD_DATE, "date"},
        {"impossible day", with(BRAKES, {{"date", "31. 2. 2026"}}), nullptr, BAD_DATE, "date"},
        {"slashes", with(BRAKES, {{"date", "12/5/2026"}}), nullptr, BAD_DATE, "date"},
        {"tomorrow", with(BRAKES, {{"date", "6. 12. 2026"}}), nullptr, FUTURE, "date"},
        {"date before mileage", with(BRAKES, {{"date", "x"}, {"km", "1.5"}}), nullptr, BAD_DATE,
         "date"},
        {"point", with(BRAKES, {{"km", "187.400"}}), nullptr, BAD_KM, "km"},
        {"comma", with(BRAKES, {{"km", "187,4"}}), nullptr, BAD_KM, "km"},
        {"negative", with(BRAKES, {{"km", -5}}), nullptr, BAD_KM, "km"},
        {"no-break space", with(BRAKES, {{"km", "187\u00a0400"}}), nullptr, BAD_KM, "km"},
        {"float", with(BRAKES, {{"km", 1e300}}), nullptr, BAD_KM, "km"},
        {"past the ceiling", with(BRAKES, {{"km", "1874000000"}}), nullptr, TOO_FAR, "km"},
        {"just past it", with(BRAKES, {{"km", "100 000 000"}}), nullptr, TOO_FAR, "km"},
        {"past any number", with(BRAKES, {{"km", "99999999999999999999"}}), nullptr, TOO_FAR,
         "km"},
        {"mileage before content", {{"date", "1. 12. 2026"}, {"km", "a"}}, nullptr, BAD_KM, "km"},
        {"nothing done",
         {{"date", "1. 12. 2026"}, {"works", {" ", ""}}, {"note", "  "}},
         nullptr,
         EMPTY,
         "works"},
        {"nameless part only",
         {{"date", "1. 12. 2026"}, {"parts", {{{"qty", "2"}}}}},
         nullptr,
         EMPTY,
         "works"},
        {"document row, bad date", with(BRAKES, {{"date", ""}}), doc, BAD_DATE, "date"},
        {"document row", BRAKES, doc, "Tahle oprava patří k dokladu. Upravte ji přes doklad.", ""},
    };
    const Json before = db->q("SELECT * FROM repairs");
    for (const auto& c : cases) {
        // The field key appears only when the case names one; the document refusal answers just ok
        // and error.
        Json expected{{"ok", false}, {"error", c.error}};
        // Tests the first character, so an empty field string adds no key.
        if (*c.field) expected["field"] = c.field;
        EXPECT_EQ(save(c.data, c.repair_id), expected) << c.why;
    }
    // An unknown car is refused without naming a field.
    EXPECT_EQ(api.save_repair(9999, BRAKES, nullptr),
              (Json{{"ok", false}, {"error", "Auto se nepodařilo najít."}}));
    // Comparing the whole table shows that no refused save left a row behind.
    EXPECT_EQ(db->q("SELECT * FROM repairs"), before);
    EXPECT_EQ(car_km(), 100000);
}

// A repair id that belongs to another car is refused, and that repair's row stays as it was.
TEST_F(RepairPage, AnotherCarsRepairIsNotRewritten) {
    // Saved through api directly, because the save helper always targets the first car.
    const Json theirs = api.save_repair(other_car, BRAKES, nullptr)["id"];
    const Json before = row(theirs);
    EXPECT_EQ(save(with(BRAKES, {{"note", "přepsáno"}}), theirs),
              (Json{{"ok", false}, {"error", "Tahle oprava patří k jinému autu."}}));
    EXPECT_EQ(row(theirs), before);
}

// An ISO date is accepted as well as the dialog form. Texts are trimmed and empty works and
// nameless parts dropped. A numeric qty of 0 and a null unit both become "". Works and items are
// stored as JSON text with ", " and ": " separators, and no doc_ref or price is set.
TEST_F(RepairPage, StoredRowFromTheDialog) {
    const Json saved = save({{"date", "2026-12-05"},
                             {"km", "187 400"},
                             {"works", {"  Výměna oleje a filtrů ", "", "Geometrie"}},
                             {"note", "Klepe levé kolo\nzkontrolovat příště"},
                             {"parts",
                              {{{"name", "Olejový filtr"}, {"qty", "2"}, {"unit", "ks"}},
                               {{"name", " Těsnění "}, {"qty", 0}, {"unit", nullptr}},
                               {{"name", ""}, {"qty", "1"}}}},
                             {"mechanic", " Petr "}});
    ASSERT_EQ(saved["ok"], true);
    const Json r = row(saved["id"]);
    EXPECT_EQ(r["day"], "2026-12-05");
    EXPECT_EQ(r["km"], 187400);
    EXPECT_EQ(r["title"], "Výměna oleje a filtrů, Geometrie");
    // Each part reads as name, qty and unit joined by spaces. The second part shows only its name
    // because its qty and unit came out empty.
    EXPECT_EQ(r["parts"], "Olejový filtr 2 ks, Těsnění");
    EXPECT_EQ(r["works"], R"(["Výměna oleje a filtrů", "Geometrie"])");
    // The stored qty stays text ("2"), not a number.
    EXPECT_EQ(r["items"], R"([{"name": "Olejový filtr", "qty": "2", "unit": "ks"}, )"
                          R"({"name": "Těsnění", "qty": "", "unit": ""}])");
    EXPECT_EQ(r["note"], "Klepe levé kolo\nzkontrolovat příště");
    EXPECT_EQ(r["mechanic"], "Petr");
    EXPECT_EQ(r["doc_ref"], "");
    EXPECT_EQ(r["price"], nullptr);

    // A note alone titles the repair with its first line; parts alone leave no title.
    const Json noted = row(save({{"date", "5.12.26"}, {"note", "Řeší\nvíc řádků"}})["id"]);
    EXPECT_EQ(noted["title"], "Řeší");
    EXPECT_EQ(noted["works"], "[]");
    // A part with a name is enough content to save, although it gives no title.
    const Json parted = row(save({{"date", "5.12.26"}, {"parts", {{{"name", "Stěrač"}}}}})["id"]);
    EXPECT_EQ(parted["title"], "");
    EXPECT_EQ(parted["parts"], "Stěrač");
}

// long_line is 200 letters of two bytes each. The title keeps 120 of them, the parts text 300
// letters, while the note and the item list keep everything.
TEST_F(RepairPage, TitleAndPartsAreCutInLettersNotBytes) {
    std::string long_line;
    for (int i = 0; i < 200; ++i) long_line += "ž";
    Json parts = Json::array();
    for (int i = 0; i < 40; ++i) parts.push_back({{"name", "Šroub č. " + std::to_string(i)}});
    const Json r =
        row(save({{"date", "5. 12. 2026"}, {"note", long_line}, {"parts", parts}})["id"]);
    // 120 letters of "ž", two UTF-8 bytes each, are 240 bytes.
    EXPECT_EQ(r["title"], long_line.substr(0, 120 * 2));
    EXPECT_EQ(r["note"], long_line);
    const std::string cut = r["parts"];
    EXPECT_EQ(cut.rfind("Šroub č. 0, Šroub č. 1, ", 0), 0u);
    // The parts cut is measured with text::length, matching the test's claim of letters, not
    // bytes.
    EXPECT_EQ(text::length(cut), 300u);
    EXPECT_EQ(Json::parse(r["items"].get<std::string>()).size(), 40u);
}

// Each step saves a new repair. The row stores what was typed (null for an empty km), and the
// odometer moves only when the value is higher. Trace: 90000 keeps 100000; 120000 raises it; "0"
// and "000110000" (read as 110000) leave 120000; "99 999 999" is the ceiling and raises it.
TEST_F(RepairPage, OdometerOnlyRises) {
    struct Step {
        Json km;
        Json stored;
        int odometer;
    };
    const Step steps[] = {
        {"90000", 90000, 100000}, {"120 000", 120000, 120000},   {"", nullptr, 120000},
        {"0", 0, 120000},         {"000110000", 110000, 120000}, {"99 999 999", 99999999, 99999999},
    };
    for (const auto& s : steps) {
        const Json saved = save(with(BRAKES, {{"km", s.km}}));
        EXPECT_EQ(row(saved["id"])["km"], s.stored) << s.km;
        EXPECT_EQ(car_km(), s.odometer) << s.km;
    }
    // Correcting a repair's mileage downwards leaves the odometer alone.
    // The highest reading the dialog takes is one the vehicle form saves as shown.
    EXPECT_TRUE(api.save_car(car, {{"km", car_km()}}));

    // Sets the odometer back below 130000 so the next save raises it again.
    db->run("UPDATE cars SET km = 100000 WHERE id = ?", {car});
    const Json id = save(with(BRAKES, {{"km", "130000"}}))["id"];
    // A successful edit answers ok with the same id.
    EXPECT_EQ(save(with(BRAKES, {{"km", "125000"}}), id), (Json{{"ok", true}, {"id", id}}));
    EXPECT_EQ(row(id)["km"], 125000);
    // The odometer keeps 130000 from the first save, because the edit's lower value never lowers
    // it.
    EXPECT_EQ(car_km(), 130000);
}

// An id sent as a decimal string edits the row and keeps its created_at. An id that matches no row
// (777) makes a new row with an id of its own.
TEST_F(RepairPage, EditKeepsStampAndMissingIdInsertsAnew) {
    const Json id = save(BRAKES)["id"];
    const Json created = row(id)["created_at"];
    // Sends the id as text, the way the page may pass it.
    EXPECT_EQ(save(with(BRAKES, {{"date", "1. 12. 2026"}}), std::to_string(id.get<int>()))["id"],
              id);
    EXPECT_EQ(row(id)["day"], "2026-12-01");
    EXPECT_EQ(row(id)["created_at"], created);
    const Json fresh = save(BRAKES, 777)["id"];
    EXPECT_NE(fresh, 777);
    EXPECT_FALSE(row(fresh).is_null());
}

// delete_repair hands back the full row, restore_repair puts it back under the same id, and the
// table ends with exactly one row. Refused restores come as ValueError carrying the page's
// sentence.
TEST_F(RepairPage, DeleteThenRestoreGivesTheSameRow) {
    const Json id = save(with(BRAKES, {{"parts", {{{"name", "Destičky"}}}}}))["id"];
    const Json original = row(id);
    // The returned row carries every column, so the restore can rebuild it exactly, created_at
    // included.
    const Json removed = api.delete_repair(id.get<std::int64_t>());
    EXPECT_EQ(removed, (Json{{"ok", true}, {"row", original}}));
    EXPECT_TRUE(row(id).is_null());
    EXPECT_EQ(api.restore_repair(removed["row"]), (Json{{"ok", true}}));
    EXPECT_EQ(row(id), original);
    // One row only: the restore put the row back rather than adding a copy.
    EXPECT_EQ(db->q("SELECT id FROM repairs").size(), 1u);

    // Rows the store refuses: given back twice, cut short, of the wrong kind,
    // of a vehicle that is gone. SQLite's own words never reach the page.
    Json wrong_kind = removed["row"];
    // An id of the wrong type.
    wrong_kind["id"] = "x";
    Json orphan = removed["row"];
    // A null id with car 4242, which has no row in cars.
    orphan["id"] = nullptr;
    orphan["car_id"] = 4242;
    const std::vector<std::pair<Json, std::string>> refused{
        {removed["row"], "Tahle oprava už je zpět v historii."},
        {{{"id", 99}, {"day", "2026-12-01"}}, "Opravu se nepodařilo obnovit."},
        {wrong_kind, "Opravu se nepodařilo obnovit."},
        {orphan, "Opravu se nepodařilo obnovit."},
    };
    for (const auto& [given, sentence] : refused) {
        try {
            // Called by name through call, where restore refusals surface as ValueError rather
            // than an ok:false answer.
            api.call("restore_repair", Json::array({given}));
            // Reached only when the restore did not throw.
            ADD_FAILURE() << given;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), sentence) << given;
        }
    }
    EXPECT_EQ(db->q("SELECT id FROM repairs").size(), 1u);

    // A missing id answers ok:false with no sentence.
    EXPECT_EQ(api.delete_repair(4242), (Json{{"ok", false}}));
    const Json doc = document_row(car);
    EXPECT_EQ(api.delete_repair(doc.get<std::int64_t>()),
              (Json{{"ok", false}, {"error", "Tahle oprava patří k dokladu, smazat ji nejde."}}));
    // The refused delete leaves the document's row in place.
    EXPECT_FALSE(row(doc).is_null());
}

// A save and the delete of its vehicle sent at the same moment end as they
// would one after the other: the repair is saved and goes with the vehicle,
// or the save no longer finds the vehicle. The many parts give the delete
// time to come while the save reads its form.
TEST_F(RepairPage, ASaveAndTheDeleteOfItsVehicleTakeTurns) {
    // TEMDIX_HOME points at the test's folder for the length of this test.
    test::ScopedEnv home("TEMDIX_HOME", dir.path().c_str());
    const Json not_found{{"ok", false}, {"error", "Auto se nepodařilo najít."}};
    Json parts = Json::array();
    // 3000 parts make the save spend time reading its form, so the delete can land in the middle.
    for (int i = 0; i < 3000; ++i) parts.push_back({{"name", "Díl " + std::to_string(i)}, {"qty", "1"}});
    const Json form = with(BRAKES, {{"km", "5000"}, {"parts", parts}});
    // A new car in each of the 60 rounds, so each round races on a vehicle of its own.
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const std::int64_t victim = db->add_car(owner, {{"spz", "3EF " + std::to_string(round)}});
        Json saved, removed;
        // at_once runs both calls and stores each answer in saved and removed.
        test::at_once([&] { return api.save_repair(victim, form, nullptr); },
                      [&] { return Json(api.remove_car(victim, "delete")); }, saved, removed);
        EXPECT_EQ(removed, true);
        // Either order is fine: save first gives ok and the repair goes with the car; delete first
        // gives the not-found answer.
        EXPECT_TRUE(saved["ok"] == true || saved == not_found) << saved.dump();
        EXPECT_TRUE(db->car(victim).is_null());
        // No repair may outlive its vehicle, whichever call won.
        EXPECT_TRUE(db->car_repairs(victim).empty());
    }
}

// The repair dialog of the first car, with appointments of today in the calendar.
class RepairDialog : public RepairPage {
  protected:
    // Returns the new mechanic's id; active 0 makes a hidden one.
    std::int64_t mechanic(const char* name, int active = 1) {
        return db->run("INSERT INTO mechanics(name, position, active) VALUES(?, 0, ?)",
                       {name, active});
    }
    // Books one hour on the clock's day from start (minutes after midnight, 480 is 8:00); car_id 0
    // means the fixture's first car.
    void appointment(Json mechanic_id, int start, const char* work, std::int64_t car_id = 0) {
        db->run(
            "INSERT INTO appointments(mechanic_id, day, start_min, end_min, car_id, work, "
            "created_at) VALUES(?, '2026-12-05', ?, ?, ?, ?, ?)",
            {mechanic_id, start, start + 60, car_id ? car_id : car, work, db::now_iso()});
    }
    // Dialog data for a new repair, since the repair id is null.
    Json data() { return api.repair_form(car, nullptr)["data"]; }
};

// The appointment's work text is matched against the catalogue. Two matches come back in an order
// other than the text's, "olej" alone picks the oil change, unmatched text goes to the note, and
// empty text gives nothing. The date is always today in the dialog's form.
TEST_F(RepairDialog, PrefillsFromTodaysAppointment) {
    struct Case {
        const char* work;
        Json works;
        const char* note;
    };
    const Case cases[] = {
        {"Geometrie a přední brzdy", {"Přední brzdy", "Geometrie"}, ""},
        {"olej", {"Výměna oleje a filtrů"}, ""},
        {"Vrže sedačka", Json::array(), "Vrže sedačka"},
        {"", Json::array(), ""},
    };
    for (const auto& c : cases) {
        // Cleared so that only this case's appointment is today's.
        db->run("DELETE FROM appointments");
        appointment(nullptr, 480, c.work);
        const Json d = data();
        EXPECT_EQ(d["works"], c.works) << c.work;
        EXPECT_EQ(d["note"], c.note) << c.work;
        EXPECT_EQ(d["date"], "5. 12. 2026");
    }
}

// The earliest of this car's appointments (480 before 600) supplies the works and the mechanic.
// The 420 one belongs to other_car and is ignored.
TEST_F(RepairDialog, EarliestAppointmentAndItsMechanicWin) {
    const auto petr = mechanic("Petr"), karel = mechanic("Karel");
    appointment(karel, 600, "Spojka");
    appointment(petr, 480, "Rozvody");
    appointment(karel, 420, "Pneuservis", other_car);
    const Json form = api.repair_form(car, nullptr);
    EXPECT_EQ(form["data"]["works"], Json({"Rozvody"}));
    // The module switch hides the chooser, not the mechanic of the appointment.
    EXPECT_EQ(form["mechanics"], Json::array());
    EXPECT_EQ(form["data"]["mechanic"], "Petr");
}

// With the module on, only active mechanics are offered. The only one is preselected; once a
// second active one exists, none is.
TEST_F(RepairDialog, OnlyMechanicIsPreselectedWithTheModuleOn) {
    db->set_setting("modules", R"({"mechanici": true})");
    mechanic("Petr");
    mechanic("Bývalý", 0);
    EXPECT_EQ(api.repair_form(car, nullptr)["mechanics"], Json({"Petr"}));
    EXPECT_EQ(data()["mechanic"], "Petr");
    mechanic("Karel");
    EXPECT_EQ(data()["mechanic"], "");
}

// The module switch never fails the dialog: whatever is not an object with
// the switch on keeps the chooser empty, and only what is no object is logged.
TEST_F(RepairDialog, ModulesSettingOfAnyShapeGivesTheForm) {
    // Logging goes to a file in the test folder so WARNING lines can be counted. Broken JSON, null
    // and an array each log one warning and leave the chooser empty. An empty text logs nothing,
    // and a number 1 counts as switched on.
    const auto file = dir.path() / "temdix.log";
    log::configure(file);
    mechanic("Petr");
    struct Case {
        const char* stored;
        Json mechanics;
        int warnings;
    };
    const Case cases[] = {
        {R"({"mechanici": tru)", Json::array(), 1},
        {"null", Json::array(), 1},
        {R"(["mechanici"])", Json::array(), 1},
        {"", Json::array(), 0},
        {R"({"mechanici": 1})", Json({"Petr"}), 0},
    };
    // Counts every warning line so far; the difference around a case isolates that case.
    const auto warnings = [&] {
        std::ifstream in(file);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(" WARNING ") != line.npos;
        return n;
    };
    for (const auto& c : cases) {
        const int before = warnings();
        db->set_setting("modules", c.stored);
        EXPECT_EQ(api.repair_form(car, nullptr)["mechanics"], c.mechanics) << c.stored;
        EXPECT_EQ(warnings() - before, c.warnings) << c.stored;
    }
}

// An unknown car gives a null form. The car block joins make and model into the name, last_km is
// the car's odometer, and the work catalogue has 10 entries without the mechanic's labour. The
// car's own one-month interval row shows as the second rule.
TEST_F(RepairDialog, VehicleCatalogueAndRules) {
    EXPECT_TRUE(api.repair_form(9999, nullptr).is_null());
    db->run("INSERT INTO intervals(car_id, kind, every_months) VALUES(?, 'timing', 1)", {car});
    const Json form = api.repair_form(car, nullptr);
    EXPECT_EQ(form["car"], (Json{{"id", car},
                                 {"spz", "1AB 2345"},
                                 {"name", "Škoda Fabia"},
                                 {"make", "Škoda"},
                                 {"owner", "Jana Malá"},
                                 {"customer_id", owner},
                                 {"color", "modrá"}}));
    EXPECT_EQ(api.repair_form(other_car, nullptr)["car"]["name"], "Ford");
    EXPECT_EQ(form["last_km"], 100000);
    EXPECT_EQ(form["works"].size(), 10u);
    for (const auto& w : form["works"]) EXPECT_NE(w, "Práce mechanika");
    std::vector<std::string> rules;
    for (const auto& k : form["kinds"]) rules.push_back(k["rule"]);
    EXPECT_EQ(rules,
              (std::vector<std::string>{"15 000 km nebo 12 měsíců", "1 měsíců", "24 měsíců"}));
    EXPECT_EQ(form["kinds"][2]["need"], Json({"kapalin"}));
}

// Editing converts the stored ISO date back to the dialog form, and a stored km of 0 shows as
// empty. A document's row opens with its title as the note, its parts text split into nameless-qty
// items and its km as a number.
TEST_F(RepairDialog, EditingShowsTheStoredValues) {
    const Json id = save({{"date", "3. 12. 2026"},
                          {"km", "0"},
                          {"works", {"Spojka"}},
                          {"parts", {{{"name", "Lamela"}, {"qty", "1,5"}, {"unit", "ks"}}}},
                          {"mechanic", "Petr"}})["id"];
    EXPECT_EQ(api.repair_form(car, id)["data"],
              (Json{{"id", id},
                    {"date", "3. 12. 2026"},
                    {"km", ""},
                    {"works", {"Spojka"}},
                    {"note", ""},
                    {"parts", {{{"name", "Lamela"}, {"qty", "1,5"}, {"unit", "ks"}}}},
                    {"mechanic", "Petr"},
                    {"doc", ""}}));
    // A document's row has no structured columns: the title and parts text stand in.
    const Json doc = document_row(car);
    const Json d = api.repair_form(car, doc)["data"];
    EXPECT_EQ(d["doc"], "F 2026/0007");
    EXPECT_EQ(d["note"], "Servis");
    EXPECT_EQ(d["works"], Json::array());
    EXPECT_EQ(d["parts"], (Json{{{"name", "olej"}, {"qty", ""}, {"unit", ""}},
                                {{"name", "filtr"}, {"qty", ""}, {"unit", ""}}}));
    EXPECT_EQ(d["km"], 98000);
    // Another car's repair opens the dialog for a new one.
    EXPECT_FALSE(api.repair_form(other_car, id)["data"].contains("id"));
}

// The bridge runs as its own process over a copy of the store, with --today fixing its date. The
// car id goes as text in the first request and as a number in the second. The refused future date
// leaves no trace, and the second save raises last_km to 101000 for the third request.
TEST_F(RepairPage, BridgeReportsRefusalAndSave) {
    const auto car_id = std::to_string(car);
    // Closed so that the copy taken below holds the fixture rows.
    db->close();
    // The driver opens the store where the program keeps it: data/ under its home.
    std::filesystem::create_directories(dir.path() / "data");
    std::filesystem::copy_file(dir.path() / "temdix.db", dir.path() / "data" / "temdix.db");
    const auto out = test::run_bridge(
        dir.path(),
        {R"({"method": "save_repair", "args": [")" + car_id +
             R"(", {"date": "6. 12. 2026", "works": ["Spojka"]}]})",
         R"({"method": "save_repair", "args": [)" + car_id +
             R"(, {"date": "5. 12. 2026", "km": "101 000", "works": ["Spojka"]}]})",
         R"({"method": "repair_form", "args": [)" + car_id + R"(]})"},
        {"--today", "2026-12-05"});
    // One answer line for each request.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(
        Json::parse(out[0])["result"],
        (Json{{"ok", false},
              {"error", "Oprava nemůže být v budoucnosti. Na budoucí termín použijte kalendář."},
              {"field", "date"}}));
    EXPECT_EQ(Json::parse(out[1])["result"]["ok"], true);
    EXPECT_EQ(Json::parse(out[2])["result"]["last_km"], 101000);
}

}  // namespace
}  // namespace temdix
