// The documents page: the list, the form models, saving with its refusals in
// order, the repair mirror, the detail and the state changes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "app/documents/documents.hpp"
#include "app/shell/api.hpp"
#include "held_drawings.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using Id = value::Id;
using test::ScopedEnv;
using test::at_once;

// Fixture for the document tests, on top of StoreTest, whose db and dir it uses. It seeds a
// supplier, one bank account, one company customer and one car, and keeps an Api over the same
// store. Tests build forms with invoice() and line() and read the results back through row(),
// repair_of() and count().
class DocumentPage : public test::StoreTest {
protected:
    // Members are set up before this body runs, so the environment, the fixed clock and the Api
    // already exist when the customer and car are stored. The customer comes first because add_car
    // needs its id.
    DocumentPage() {
        db->set_setting("supplier_name", "Autoservis Brázda");
        // Stored as JSON text with one account. FormModels expects its number as the default
        // account, and the list-settings test swaps this value for other shapes and then restores
        // it.
        db->set_setting("bank_accounts", R"([{"name": "KB", "number": "123456789/0100"}])");
        cid = db->save_customer({{"kind", "company"}, {"name", "Dopravní s.r.o."}, {"phone", "777 1"},
                                 {"email", ""}, {"street", "Polní 5"}, {"city", "Brno"},
                                 {"zip", "602 00"}, {"ico", "12345678"}, {"dic", ""}, {"note", ""}});
        // 150000 km is the odometer baseline: forms opened for this customer show it, and the
        // repair-mirror test raises it to 160000 and then checks that 155000 does not lower it.
        car = db->add_car(cid, {{"spz", "1B2 3456"}, {"make", "Škoda"}, {"model", "Octavia"},
                                {"km", 150000}});
    }

    // Quantity is left empty and the price is text with a decimal comma and a grouping space. It
    // is stored as 1234.99, shown in the list as 1 234,99 Kč, and the repair mirror gets 1234.
    Json line(std::string description = "Výměna oleje", Json price = "1 234,99") {
        return {{"description", description}, {"quantity", ""}, {"price", price}};
    }
    // Base invoice for the seeded customer and car, issued a day before the fixed today. Keys in
    // extra replace the base ones, so {"items", []} drops the line and {"car_id", nullptr} removes
    // the vehicle.
    Json invoice(Json extra = Json::object()) {
        Json data{{"type", "invoice"}, {"customer_id", cid}, {"car_id", car},
                  {"issue", "4. 12. 2026"}, {"items", Json::array({line()})}};
        data.update(extra);
        return data;
    }
    // Saves through the Api and expects success with no warning. If the answer has no id, the
    // expectations have already failed and 0 is returned.
    Id saved(const Json& data, const Json& did = nullptr) {
        const Json r = api.save_document(data, did);
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_FALSE(r.contains("warning")) << r.dump();
        return r.value("id", Id{0});
    }
    // row returns the stored document; repair_of follows its repair_id to the mirrored repair row.
    Json row(Id did) { return db->document(did); }
    Json repair_of(Id did) { return db->repair(row(did)["repair_id"].get<Id>()); }
    // Counts every stored document. Tests compare it before and after a refused or throwing save
    // to show that nothing was written.
    std::int64_t count() { return db->one("SELECT COUNT(*) AS n FROM documents")["n"]; }

    // Points the program's home at the test directory for the fixture's lifetime.
    ScopedEnv home_{"TEMDIX_HOME", dir.path().c_str()};
    // Set to "1" so that printing does not try to open a viewer. The printing test sets it to "0"
    // to force that step.
    ScopedEnv no_open_{"TEMDIX_NO_OPEN", "1"};
    // Fixes today at 2026-12-05 09:05:33. The expected dates "5. 12. 2026", the series year 2026
    // and the history time "v 09:05" all depend on it.
    test::FixedClock clock_{"2026-12-05T09:05:33"};
    Api api{*db};
    // Both stay 0 until the constructor body stores the customer and car.
    Id cid = 0, car = 0;
};

// The refusals arrive as plain answers, not throws, in a fixed order. The cases show that order:
// rate, number length, number as a file name, number content, number taken, items, customer,
// payment, mileage.
TEST_F(DocumentPage, RefusalsComeInOrderAndStoreNothing) {
    // Takes F 2026/0001 so that the "taken" cases have something to collide with.
    saved(invoice({{"number", "F 2026/0001"}}));
    const std::string rate = "U dokladu v eurech napište kurz, třeba 25,125 (Kč za 1 €).";
    const std::string taken = "Číslo F 2026/0001 už má jiný doklad. Zvolte jiné.";
    // The refusal text for mileage comes from value::MILEAGE_REFUSAL rather than a literal here.
    const std::string km = value::MILEAGE_REFUSAL;
    const std::string too_long = "Číslo dokladu může mít nejvýš 64 znaků.";
    const Json none = Json::array();
    // a300 is 300 one-byte characters and c130 is 130 two-byte characters; both exceed the
    // 64-character limit. The 64 two-byte letters accepted in the next test make 128 bytes, so the
    // file-name limit that refuses wide51's 204 bytes lies between those two.
    std::string a300(300, 'a'), c130, wide51;
    for (int i = 0; i < 130; ++i) c130 += "Č";
    // 51 letters of four bytes each: few characters, yet a file name of 204 bytes.
    for (int i = 0; i < 51; ++i) wide51 += "\U00020000";
    // Each case pairs the raw form with the only error text it may produce.
    struct Case {
        Json data;
        std::string error;
    } cases[] = {
        // Each case also breaks every later rule, so the first one must win.
        {{{"currency", "EUR"}, {"rate", "25 125"}, {"number", "F 2026/0001"}, {"items", none}}, rate},
        {{{"currency", "EUR"}, {"rate", "5"}, {"items", none}}, rate},
        {{{"currency", "EUR"}, {"rate", "100"}, {"items", none}}, rate},
        {{{"currency", "EUR"}, {"rate", "2.5e1"}, {"items", none}}, rate},
        {{{"currency", "EUR"}, {"rate", "-30"}, {"items", none}}, rate},
        {{{"currency", "EUR"}, {"rate", ""}, {"items", none}}, rate},
        {{{"number", a300}, {"items", none}}, too_long},
        {{{"number", c130}, {"items", none}}, too_long},
        {{{"number", wide51}, {"items", none}}, "Číslo dokladu je na název souboru příliš dlouhé, zkraťte ho."},
        {{{"number", " / - "}, {"items", none}}, "Číslo dokladu musí obsahovat písmeno nebo číslici."},
        {{{"number", "F 2026/0001"}, {"items", none}}, taken},
        // Another spelling of the same file name in the same year.
        {{{"number", "F_2026_0001"}, {"issue", "1. 1. 2026"}, {"items", none}},
         "Číslo F_2026_0001 už má jiný doklad. Zvolte jiné."},
        {{{"items", Json::array({{{"description", "   "}}})}, {"payment", "bitcoin"}}, "Přidejte aspoň jednu položku."},
        {{{"items", Json::array({line()})}, {"party", {{"name", " "}}}, {"payment", "x"}},
         "Vyberte odběratele nebo napište jeho jméno."},
        {{{"items", Json::array({line()})}, {"party", {{"name", "Jan"}}}, {"payment", "bitcoin"},
          {"mileage", "1e20"}},
         "Zvolte způsob platby: převodem, hotově nebo kartou."},
        {{{"items", Json::array({line()})}, {"party", {{"name", "Jan"}}}, {"mileage", "1e20"}}, km},
        {{{"items", Json::array({line()})}, {"party", {{"name", "Jan"}}}, {"mileage", "100 000 000"}}, km},
    };
    // Cases go to the save bare rather than through invoice(), so they carry no customer_id, type
    // or issue date. A party name is the only customer they can give, and the year of the "taken"
    // case falls to the save's own default.
    for (const auto& c : cases) {
        const Json r = api.save_document(c.data, nullptr);
        // The whole answer must match, so a refusal carries nothing but ok and error.
        EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}})) << c.data.dump();
    }
    // Only the seeding save at the top stored a row.
    EXPECT_EQ(count(), 1);
}

// Cleaned rates are stored as text with a decimal point, and numbers have their surrounding
// spaces, tabs and no-break spaces trimmed and inner runs collapsed to a single space.
TEST_F(DocumentPage, RatesAndNumbersAreStoredCleaned) {
    const Id euro = saved(invoice({{"currency", "EUR"}, {"rate", "25,125"}, {"number", "  F \t 2026/0100\u00a0 "}}));
    // "25,125" is stored as "25.125"; both 5 and 100 were refused above, so this rate sits inside
    // the accepted range.
    EXPECT_EQ(row(euro)["rate"], "25.125");
    // Just above the lowest rate taken, typed with a comma.
    EXPECT_EQ(row(saved(invoice({{"currency", "EUR"}, {"rate", "5,5"}})))["rate"], "5.5");
    // The leading spaces, the tab run and the trailing no-break space leave "F 2026/0100".
    EXPECT_EQ(row(euro)["number"], "F 2026/0100");
    // Lower-case eur is a crown document and its rate is ignored.
    EXPECT_EQ(row(saved(invoice({{"currency", "eur"}, {"rate", "abc"}})))["rate"], "");
    // An edit keeping its number passes.
    EXPECT_EQ(api.save_document(invoice({{"number", "F 2026/0100"}}), euro)["ok"], true);
    // The same file name in another year is another file.
    EXPECT_EQ(api.save_document(invoice({{"number", "F_2026_0100"}, {"issue", "3. 1. 2025"}}), nullptr)["ok"], true);
    // The longest number still gets its PDF.
    std::string longest;
    // 64 two-byte letters, the most the length rule allows, making 128 bytes of file name.
    for (int i = 0; i < 64; ++i) longest += "Č";
    const Id wide = saved(invoice({{"number", longest}}));
    // The file-name check above must not refuse a number whose PDF can still be written.
    EXPECT_TRUE(fs::exists(documents::pdf_path(row(wide))));
}

// With the shop a VAT payer, an item's VAT is taken only as a whole number. Other values throw
// instead of returning a refusal, and nothing is stored.
TEST_F(DocumentPage, VatRatesAreWholePercentages) {
    // Builds a one-item invoice whose only line carries the given vat value.
    const auto with_vat = [&](const Json& vat) {
        return invoice({{"items", Json::array({{{"description", "Práce"}, {"price", "100"}, {"vat", vat}}})}});
    };
    db->set_setting("vat_payer", "1");
    // Pairs of input and stored rate: an integer, a whole float, text with spaces, and empty or
    // null values, which give 0.
    const std::pair<Json, int> kept[] = {{21, 21}, {21.0, 21}, {" 12 ", 12}, {"", 0}, {nullptr, 0}};
    for (const auto& [vat, rate] : kept)
        EXPECT_EQ(row(saved(with_vat(vat)))["items"][0]["vat_rate"], rate) << vat.dump();
    const auto before = count();
    // Fractions, booleans, comma text and a value far beyond any integer all throw.
    for (const Json& vat : {Json(21.5), Json(true), Json(false), Json("21,5"), Json(1e300)})
        EXPECT_THROW(api.save_document(with_vat(vat), nullptr), std::exception) << vat.dump();
    EXPECT_EQ(count(), before);
    // A shop that pays no VAT never reads the rate.
    db->set_setting("vat_payer", "0");
    // When the shop pays no VAT, even values that threw above are stored as 0.
    for (const Json& vat : {Json(21.5), Json(true)})
        EXPECT_EQ(row(saved(with_vat(vat)))["items"][0]["vat_rate"], 0) << vat.dump();
}

// The series year comes from the clock, not the issue date: issued in December 2026 but saved in
// January 2027, the document gets F 2027/0001.
TEST_F(DocumentPage, AnEmptyNumberTakesTheSeriesOfTheCurrentYear) {
    // This clock replaces the fixture's for this test, moving today into 2027.
    test::FixedClock jan("2027-01-02T08:00:00");
    const Id first = saved(invoice({{"issue", "15. 12. 2026"}}));
    EXPECT_EQ(row(first)["number"], "F 2027/0001");
    EXPECT_EQ(row(first)["issue_date"], "2026-12-15");
    api.cancel_document(first, true);
    // A cancelled document still holds its serial.
    EXPECT_EQ(row(saved(invoice()))["number"], "F 2027/0002");
    // The doc_next_invoice setting overrides the next serial, so the count jumps from 0002 to
    // 0050.
    db->set_setting("doc_next_invoice", "F 2027/0050");
    EXPECT_EQ(row(saved(invoice()))["number"], "F 2027/0050");
}

// Items are trimmed, blank lines dropped and defaults filled in. The document also keeps a
// snapshot of supplier, customer and vehicle, plus a history.
TEST_F(DocumentPage, StoresLinesPartySnapshotAndHistory) {
    const Id did = saved(invoice({{"items", Json::array({line("  Olej  ", "100"),
                                                         {{"description", " "}},
                                                         {{"description", "Filtr"}, {"quantity", "2,5"},
                                                          {"unit", " l "}, {"vat", 21}}})},
                                  {"due", "nesmysl"}, {"payment", ""}, {"account", " 1/0100 "}}));
    const Json doc = row(did);
    // Of the three lines, the one whose description is only spaces is dropped.
    ASSERT_EQ(doc["items"].size(), 2u);
    EXPECT_EQ(doc["items"][0]["description"], "Olej");
    // An empty quantity becomes 1; "2,5" becomes 2.5 and " l " becomes "l".
    EXPECT_EQ(doc["items"][0]["quantity"], 1.0);
    EXPECT_EQ(doc["items"][1]["quantity"], 2.5);
    EXPECT_EQ(doc["items"][1]["unit"], "l");
    EXPECT_EQ(doc["items"][1]["vat_rate"], 0);  // the shop is no VAT payer
    // An unreadable due date is stored as null rather than refused.
    EXPECT_TRUE(doc["due_date"].is_null());
    // An empty payment falls back to "prevod".
    EXPECT_EQ(doc["payment_method"], "prevod");
    const Json snap = Json::parse(doc["snapshot"].get<std::string>());
    EXPECT_EQ(snap["supplier"]["company_name"], "Autoservis Brázda");
    // The account typed on the form goes into the snapshot untrimmed, spaces included.
    EXPECT_EQ(snap["supplier"]["bank_account"], " 1/0100 ");
    EXPECT_EQ(snap["customer"]["name"], "Dopravní s.r.o.");
    EXPECT_EQ(snap["vehicle"], (Json{{"make", "Škoda"}, {"model", "Octavia"}, {"plate", "1B2 3456"}, {"vin", ""}}));
    EXPECT_EQ(snap["vat_payer"], false);
    // The raw snapshot text holds the supplier name as written, not as escaped code points.
    EXPECT_NE(doc["snapshot"].get<std::string>().find("Brázda"), std::string::npos);
    EXPECT_EQ(Json::parse(doc["history"].get<std::string>())[0]["text"], "Vystaveno");
    // A delivery note never keeps a due date.
    EXPECT_TRUE(row(saved(invoice({{"type", "delivery"}, {"due", "20. 12. 2026"}})))["due_date"].is_null());
}

// A saved invoice for a known car gets a repair row: its title is the first item, its price is
// whole crowns (1234.99 gives 1234, not 1235) and doc_ref is the document number. The car's km
// rises to the document's mileage.
TEST_F(DocumentPage, TheRepairMirrorFollowsTheVehicle) {
    const Id did = saved(invoice({{"mileage", "160 000"}}));
    Json rep = repair_of(did);
    EXPECT_EQ(rep["car_id"], car);
    EXPECT_EQ(rep["title"], "Výměna oleje");
    EXPECT_EQ(rep["price"], 1234);
    EXPECT_EQ(rep["doc_ref"], row(did)["number"]);
    EXPECT_EQ(db->car(car)["km"], 160000);

    // An edit rewrites the same row; a lower reading never lowers the odometer.
    saved(invoice({{"number", row(did)["number"]}, {"billing", "Servis"}, {"mileage", "155000"}}), did);
    EXPECT_EQ(repair_of(did)["id"], rep["id"]);
    EXPECT_EQ(repair_of(did)["title"], "Servis");
    EXPECT_EQ(repair_of(did)["km"], 155000);
    // The car keeps the highest reading it has seen.
    EXPECT_EQ(db->car(car)["km"], 160000);
    EXPECT_EQ(Json::parse(row(did)["history"].get<std::string>())[1]["text"], "Upraveno");

    // A quote, a typed vehicle and a typed "-5" leave history and odometer alone.
    const auto repairs = [&] { return db->car_repairs(car).size(); };
    // A quote gets no repair row, and its 999999 leaves the car at 160000, as checked below.
    EXPECT_TRUE(row(saved(invoice({{"type", "quote"}, {"mileage", "999999"}})))["repair_id"].is_null());
    EXPECT_TRUE(row(saved(invoice({{"customer_id", nullptr}, {"party", {{"name", "Jan"}}},
                                   {"vehicle_text", "Fabia"}})))["repair_id"].is_null());
    const Id minus = saved(invoice({{"mileage", "-5"}}));
    // "-5" is not refused: the mileage is stored as null, and the repair row exists with null km.
    EXPECT_TRUE(row(minus)["mileage"].is_null());
    EXPECT_TRUE(repair_of(minus)["km"].is_null());
    EXPECT_EQ(db->car(car)["km"], 160000);
    EXPECT_EQ(repairs(), 2u);
}

// A repair_id on a new document is taken over only if that repair belongs to the document's car
// and has no document yet. Otherwise the document gets a new repair row and the named one stays as
// it was.
TEST_F(DocumentPage, ANewDocumentTakesOverOnlyAFreeRepairOfItsVehicle) {
    // A second car of the same customer, to own the repair that must not be taken.
    const Id other_car = db->add_car(cid, {{"spz", "2B2 2222"}});
    const Json hand = {{"car_id", car}, {"day", "2026-12-01"}, {"km", nullptr}, {"title", "t"},
                       {"parts", ""}, {"works", "[\"Spojka\"]"}, {"note", "n"}, {"mechanic", "Petr"},
                       {"items", ""}};
    const Id mine = db->save_repair(hand);
    Json others = hand;
    others["car_id"] = other_car;
    const Id foreign = db->save_repair(others);

    // The id arrives as text and is still taken.
    const Id bound = saved(invoice({{"repair_id", std::to_string(mine)}}));
    EXPECT_EQ(row(bound)["repair_id"], mine);
    // Taking over keeps the hand-entered fields and only links the row through doc_ref.
    EXPECT_EQ(db->repair(mine)["mechanic"], "Petr");
    EXPECT_EQ(db->repair(mine)["doc_ref"], row(bound)["number"]);

    // Already bound, or another vehicle's: a row of its own.
    for (Id rid : {mine, foreign}) {
        const Id did = saved(invoice({{"repair_id", rid}}));
        EXPECT_NE(row(did)["repair_id"], rid);
    }
    EXPECT_EQ(db->repair(foreign)["doc_ref"], "");
    EXPECT_EQ(db->repair(foreign)["car_id"], other_car);

    // A repair id that is no number fails before anything is stored.
    const auto before = count();
    // "abc" throws rather than returning a refusal, and the count shows no row was written first.
    EXPECT_ANY_THROW(api.save_document(invoice({{"repair_id", "abc"}}), nullptr));
    EXPECT_EQ(count(), before);
}

// Over 240 rounds, four kinds of simultaneous call pairs run 60 times each. at_once runs the two
// callables and puts their answers in a and b. Whatever the interleaving, neither change may be
// lost.
TEST_F(DocumentPage, CallsAtTheSameMomentKeepEveryChange) {
    const Id edited = saved(invoice());
    const Json hand = {{"car_id", car}, {"day", "2026-12-01"}, {"km", nullptr}, {"title", "t"},
                       {"parts", ""}, {"works", ""}, {"note", ""}, {"mechanic", ""}, {"items", ""}};
    Json a, b;
    // Expects success and returns the id, or 0 if missing.
    const auto ok_id = [](const Json& r) {
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r.value("id", Id{0});
    };
    for (int round = 0; round < 240; ++round) {
        SCOPED_TRACE(round);
        switch (round % 4) {
            case 0: {
                // An edit of an invoice and its paid mark: the mark stays.
                db->document_update(edited, {{"paid_date", nullptr}});
                at_once([&] { return api.save_document(invoice({{"number", row(edited)["number"]}}), edited); },
                        [&] { return Json(api.mark_paid(edited, true)); }, a, b);
                ok_id(a);
                EXPECT_EQ(b, true);
                // The paid date is today from the fixed clock, whichever call finished last.
                EXPECT_EQ(row(edited)["paid_date"], "2026-12-05");
                break;
            }
            case 1: {
                // One typed number twice: one save takes it, the other hears so.
                const std::string named = "Z " + std::to_string(round);
                const auto save = [&] { return api.save_document(invoice({{"number", named}}), nullptr); };
                at_once(save, save, a, b);
                const Json refused{{"ok", false}, {"error", "Číslo " + named + " už má jiný doklad. Zvolte jiné."}};
                // Exactly one save succeeds, and the other receives the full "taken" refusal.
                EXPECT_TRUE((a["ok"] == true && b == refused) || (b["ok"] == true && a == refused))
                    << a.dump() << b.dump();
                break;
            }
            case 2: {
                // The number left to the program: two numbers in turn.
                const auto save = [&] { return api.save_document(invoice(), nullptr); };
                at_once(save, save, a, b);
                ok_id(a);
                ok_id(b);
                // Numbers left empty must be handed out one at a time, so the two saves never
                // share one.
                EXPECT_NE(a["number"], b["number"]);
                break;
            }
            case 3: {
                // One hand-entered repair row named twice: each document a row of its own.
                const Id rid = db->save_repair(hand);
                const auto save = [&] { return api.save_document(invoice({{"repair_id", rid}}), nullptr); };
                at_once(save, save, a, b);
                const Json ra = repair_of(ok_id(a)), rb = repair_of(ok_id(b));
                // Only one save can take the row over; the other must get its own, and each row's
                // doc_ref must name its own document.
                EXPECT_NE(ra["id"], rb["id"]);
                EXPECT_EQ(ra["doc_ref"], a["number"]);
                EXPECT_EQ(rb["doc_ref"], b["number"]);
                break;
            }
        }
    }
}

// A save of an invoice and the delete of the vehicle or the customer it
// names, sent at the same moment or the moment the invoice shows in the
// store, end as one after the other would: the delete is refused for the
// stored invoice, or the save no longer finds what it names and stores
// nothing. The delete comes from a second program on the store, which can
// see the invoice the moment it is committed.
TEST_F(DocumentPage, ASaveAndTheDeleteOfWhatItNamesTakeTurns) {
    // A second connection to the fixture's store file, with its own Api, acting as the second
    // program.
    Database second_store(dir.path() / "temdix.db");
    Api second(second_store);
    for (int round = 0; round < 160; ++round) {
        SCOPED_TRACE(round);
        // Odd rounds delete the customer, even rounds the car. Rounds 2 and 3 of every four make
        // the delete wait until the invoice is visible; rounds 0 and 1 send it at once.
        const bool customer = round % 2 == 1, when_shown = round % 4 >= 2;
        // A new owner and car each round, so each delete has a target that no earlier invoice
        // names.
        const Id owner = db->save_customer({{"kind", "person"}, {"name", "Eva " + std::to_string(round)}});
        const Id vehicle = db->add_car(owner, {{"spz", "7C7 " + std::to_string(round)}});
        const auto before = count();
        // Set on either exit of the save, so a waiting delete stops polling once the save has
        // ended without storing, instead of running to the one-minute deadline.
        std::atomic<bool> answered = false;
        Json saved, removed;
        at_once(
            [&] {
                try {
                    Json r = api.save_document(invoice({{"customer_id", owner}, {"car_id", vehicle}}), nullptr);
                    answered = true;
                    return r;
                } catch (...) {
                    answered = true;
                    throw;
                }
            },
            [&] {
                // The deadline only bounds the wait. On rounds without when_shown the loop
                // condition is false at once.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (when_shown && !answered && std::chrono::steady_clock::now() < deadline &&
                       second_store.one("SELECT id FROM documents WHERE car_id = ?", {vehicle}).is_null())
                    std::this_thread::yield();
                // Runs on the second connection, so the delete sees only committed rows.
                return Json(customer ? second.remove_customer(owner, "delete")
                                     : second.remove_car(vehicle, "delete"));
            },
            saved, removed);
        // An id means the save won: the delete must be refused with the matching text, and both
        // the document and its repair row must still name the car.
        if (saved.contains("id")) {
            EXPECT_FALSE(saved.contains("warning")) << saved.dump();
            EXPECT_EQ(removed, (Json{{"failed", customer ? "Zákazník má doklady, natrvalo ho smazat nejde."
                                                         : "K autu existují doklady, natrvalo ho smazat nejde."}}));
            EXPECT_EQ(row(saved["id"])["car_id"], vehicle);
            EXPECT_EQ(repair_of(saved["id"])["car_id"], vehicle);
        } else {
            // Otherwise the delete went first: the save answers with a failed text naming what is
            // gone, and the document count is unchanged.
            EXPECT_EQ(removed, true);
            EXPECT_EQ(saved, (Json{{"failed", customer ? "Zákazník už neexistuje." : "Auto už neexistuje."}}));
            EXPECT_EQ(count(), before);
        }
    }
}

// A cancel sent with an edit or a paid mark of the same invoice: the file
// kept shows the last state, so every cancelled invoice says STORNO.
TEST_F(DocumentPage, TheFileFollowsTheLastStateOfItsDocument) {
    // Over 80 invoices, a cancel races either a paid mark (odd rounds) or a re-save of the same
    // form (even rounds). The PDF left on disk must show the cancel, whichever call finished last.
    std::vector<Id> cancelled;
    for (int round = 0; round < 80; ++round) {
        // No car, and a number unique to the round, so the re-save keeps its own number.
        const Json form = invoice({{"car_id", nullptr}, {"number", "S " + std::to_string(round)}});
        const Id did = saved(form);
        Json a, b;
        at_once([&] { return Json(api.cancel_document(did, true)); },
                [&] { return round % 2 ? Json(api.mark_paid(did, true)) : api.save_document(form, did); },
                a, b);
        EXPECT_EQ(a, true) << round;
        // b is true from mark_paid, or a successful save answer without a warning.
        EXPECT_TRUE(b == true || (b["ok"] == true && !b.contains("warning"))) << b.dump();
        cancelled.push_back(did);
    }
    for (const Id did : cancelled) {
        // Reads the text of the stored PDF; spaces and newlines are then removed before searching.
        std::string text = test::run_program({"pdftotext", "-raw", documents::pdf_path(row(did)).string(), "-"});
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });  // the word runs slanted
        EXPECT_NE(text.find("STORNO"), std::string::npos) << row(did)["number"];
    }
}

// The program closing while cancels are drawn: the close refuses what the
// page sends from then on and waits, so long as it is allowed to, for the
// drawings, and every cancelled invoice's file says STORNO.
TEST_F(DocumentPage, ClosingLetsTheRunningCallsEndAndRefusesNewOnes) {
    // Three invoices with distinct numbers, to be cancelled in parallel through the page's call
    // path.
    std::vector<Id> invoices;
    for (int i = 0; i < 3; ++i) invoices.push_back(saved(invoice({{"number", "Z " + std::to_string(i)}})));
    test::LogCapture log;
    // Keeps the drawings from finishing until release(), so the three cancels stay running while
    // the close is tried.
    test::HeldDrawings held;
    std::vector<std::thread> cancels;
    for (const Id did : invoices)
        cancels.emplace_back([&, did] {
            EXPECT_EQ(api.answer("cancel_document", Json::array({did})).json(), true);
        });
    // Waits until all three cancels have reached the drawing step, so all three count as running
    // calls.
    ASSERT_TRUE(test::eventually([&] { return documents::render_turns().size() == invoices.size(); }));

    // A drawing that does not end in time is left, and named in the log.
    EXPECT_FALSE(api._end_calls(std::chrono::milliseconds(20)));
    // A single warning lists every unfinished call by method name.
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("cancel_document, cancel_document, cancel_document"), std::string::npos)
        << log.warnings()[0];
    try {
        // Once closing has begun, any call is refused with ValueError carrying Api::CLOSING, even
        // one that has nothing to do with documents.
        api.answer("radio_state", Json::array());
        ADD_FAILURE() << "a call went through while closing";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), Api::CLOSING);
    }

    // A second close with a long limit, run asynchronously because it blocks while the drawings
    // are held.
    auto closed = std::async(std::launch::async, [&] { return api._end_calls(std::chrono::minutes(2)); });
    // After 50 ms it must still be waiting.
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Releasing the drawings lets the cancels finish, and then the close returns true.
    held.release();
    EXPECT_TRUE(closed.get());
    for (auto& t : cancels) t.join();
    for (const Id did : invoices) {
        const fs::path file = documents::pdf_path(row(did));
        // Each file must match its document's cancelled state and contain the cancel mark.
        EXPECT_TRUE(documents::file_is_current(row(did), file));
        std::string text = test::run_program({"pdftotext", "-raw", file.string(), "-"});
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });  // the word runs slanted
        EXPECT_NE(text.find("STORNO"), std::string::npos) << row(did)["number"];
    }
}

// A state whose history entry cannot be written is not stored either.
TEST_F(DocumentPage, AStateChangeAndItsHistoryEntryAreOneWrite) {
    // With the history damaged, a paid mark or cancel fails as a whole: the throw leaves the state
    // field untouched.
    const Id did = saved(invoice());
    // The history append refuses a damaged history: the state must not stay.
    db->document_update(did, {{"history", "{}"}});
    // "{}" is an object, not a list of entries, so the append throws ValueError.
    EXPECT_THROW(api.mark_paid(did, true), ValueError);
    EXPECT_THROW(api.cancel_document(did, true), ValueError);
    EXPECT_TRUE(row(did)["paid_date"].is_null());
    EXPECT_EQ(row(did)["cancelled"], 0);
}

// The program killed just as a save has stored its document, again and
// again: every document in the store is whole, with its history entry, its
// repair row and the vehicle's new mileage.
TEST_F(DocumentPage, AKilledSaveLeavesTheWholeDocumentOrNone) {
    // Closed first so the copied file is complete. The separate program opens the copy under
    // data/.
    db->close();
    const fs::path store = dir.path() / "data" / "temdix.db";
    fs::create_directories(store.parent_path());
    fs::copy_file(dir.path() / "temdix.db", store);
    // A hundred identical save calls, one JSON call per line. Each restarted program reads the
    // file from its start.
    const fs::path input = dir.path() / "saves.txt";
    {
        std::ofstream in(input);
        // 150100 km is above the seeded 150000, so a complete save must raise the car's reading.
        const Json call{{"method", "save_document"}, {"args", {invoice({{"mileage", "150100"}})}}};
        for (int i = 0; i < 100; ++i) in << call.dump() << "\n";
    }
    // A raw read-only observer connection that watches the document count from outside the
    // program.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &reader), SQLITE_OK);
    const auto stored_documents = [&] {
        sqlite3_stmt* st = nullptr;
        // Stays -1 if the query fails, which keeps the wait loop going until the deadline and then
        // fails the assert below.
        int n = -1;
        if (sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM documents", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    for (int round = 0; round < 8; ++round) {
        // Rounds kill after 1, 2 or 3 new documents in turn; over eight rounds that is at least 15
        // from an empty store.
        const int wanted = stored_documents() + 1 + round % 3;
        // Starts the program on the test directory, reading the input file and sending its output
        // to /dev/null, with today fixed.
        const pid_t pid = test::start_bridge(dir.path(), input, "/dev/null", {"--today", "2026-12-05"});
        ASSERT_GT(pid, 0);
        // Killed the moment the store shows the document, while the rest of
        // its save would still be running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (stored_documents() < wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // SIGKILL cannot be caught, so the program gets no chance to finish anything. waitpid
        // reaps it before the next round.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_GE(stored_documents(), wanted) << "round " << round;
    }
    sqlite3_close(reader);

    // Opened after every kill, so each stored document is checked as the last committed state left
    // it.
    Database after(store);
    const Json documents = after.q("SELECT id FROM documents");
    ASSERT_GE(documents.size(), 8u);
    for (const Json& d : documents) {
        const Json doc = after.document(d["id"].get<Id>());
        SCOPED_TRACE(doc["number"].dump());
        EXPECT_EQ(Json::parse(doc["history"].get<std::string>()).at(0)["text"], "Vystaveno");
        // Every stored document must have its repair row and its history entry, written together
        // with it.
        ASSERT_TRUE(doc["repair_id"].is_number());
        EXPECT_EQ(after.repair(doc["repair_id"].get<Id>())["doc_ref"], doc["number"]);
    }
    // Every save carried the same reading, so any stored document means the car shows it.
    EXPECT_EQ(after.car(car)["km"], 150100);
}

// The program started twice on one store: each numbers its documents in
// turn with the other, and no save fails on the other's lock.
TEST_F(DocumentPage, TwoProgramsOnOneStoreNumberInTurn) {
    // A second Api on another connection to the same file, standing in for a second running
    // program.
    Database second_store(dir.path() / "temdix.db");
    Api second(second_store);
    std::vector<Json> mine, theirs;
    // Both threads wait on the latch so that their 40 saves overlap.
    std::latch start(2);
    const auto saves = [&](Api& on, std::vector<Json>& out) {
        start.arrive_and_wait();
        for (int i = 0; i < 40; ++i) {
            // A throw, such as a lock failure, is kept as a failed answer so that the checks below
            // report it instead of ending the thread.
            try {
                out.push_back(on.save_document(invoice(), nullptr));
            } catch (const std::exception& e) {
                out.push_back({{"failed", e.what()}});
            }
        }
    };
    std::thread other([&] { saves(second, theirs); });
    saves(api, mine);
    other.join();
    std::set<std::string> numbers;
    for (const auto* answers : {&mine, &theirs})
        for (const Json& r : *answers) {
            EXPECT_EQ(r["ok"], true) << r.dump();
            // Failed answers have no number and are already reported by the ok check.
            if (r.contains("number")) numbers.insert(r["number"].get<std::string>());
        }
    // 80 distinct numbers with the greatest being F 2026/0080, together with the first serial
    // being 0001, mean no serial was skipped or given twice.
    EXPECT_EQ(numbers.size(), 80u);
    EXPECT_EQ(*numbers.rbegin(), "F 2026/0080");
}

// A new form takes its defaults from the settings and the clock. An edit shows the stored
// document, and a copy takes the source's content but a new number and new dates.
TEST_F(DocumentPage, FormModels) {
    // Ten days: a fresh invoice's due date becomes 5. 12. plus 10, which is 15. 12. 2026.
    db->set_setting("due_days", "10");
    const Json delivery = api.document_form("delivery", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(delivery["number"], "DL 2026/0001");
    EXPECT_EQ(delivery["issue"], "5. 12. 2026");
    // A delivery note gets its own series and no due date, even with due_days set.
    EXPECT_EQ(delivery["due"], "");
    EXPECT_EQ(delivery["account"], "123456789/0100");
    EXPECT_EQ(delivery["currency"], "CZK");
    EXPECT_FALSE(delivery.contains("customer"));

    // Given a customer id, the form preselects that customer's car and its current mileage.
    const Json fresh = api.document_form("invoice", nullptr, nullptr, cid, nullptr, nullptr);
    EXPECT_EQ(fresh["due"], "15. 12. 2026");
    EXPECT_EQ(fresh["car_id"], car);
    EXPECT_EQ(fresh["mileage"], 150000);
    // The customer line joins street, zip and city, and phone.
    EXPECT_EQ(fresh["customer"], (Json{{"id", cid}, {"name", "Dopravní s.r.o."},
                                       {"line", "Polní 5, 602 00 Brno, 777 1"}}));
    EXPECT_EQ(fresh["cars"][0]["name"], "Škoda Octavia");
    std::vector<std::string> keys;
    // Pins the exact set and order of keys in a new form.
    for (const auto& [k, v] : fresh.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "type", "number", "issue", "due", "payment", "account", "billing",
                        "mileage", "currency", "rate", "note", "items", "customer_id", "car_id",
                        "party", "vat_payer", "customer", "cars", "accounts", "works"}));

    // Edit: stored number, dates and kind, whatever kind is asked for; no vehicle preselected.
    const Id did = saved(invoice({{"car_id", nullptr}, {"due", "20. 12. 2026"}, {"note", "pozn"}}));
    // Asking for a quote while editing an invoice still shows the stored kind, invoice.
    const Json edit = api.document_form("quote", did, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(edit["id"], did);
    EXPECT_EQ(edit["type"], "invoice");
    EXPECT_EQ(edit["number"], "F 2026/0001");
    EXPECT_EQ(edit["due"], "20. 12. 2026");
    EXPECT_TRUE(edit["car_id"].is_null());
    // An edit shows stored items as numbers with default unit ks, and VAT 0 for a non-payer.
    EXPECT_EQ(edit["items"][0], (Json{{"description", "Výměna oleje"}, {"quantity", 1.0},
                                      {"unit", "ks"}, {"price", 1234.99}, {"vat", 0}}));

    // Copy of last year's invoice: this year's series, today, the default due date.
    const Id old_doc = saved(invoice({{"number", "F 2025/0031"}, {"issue", "1. 6. 2025"},
                                      {"payment", "karta"}, {"car_id", nullptr}}));
    api.mark_paid(old_doc, true);
    const Json copy = api.document_form("invoice", nullptr, old_doc, nullptr, nullptr, nullptr);
    // F 2026/0001 is taken by the edit above, so the copy of the 2025 invoice gets the next number
    // of this year's series.
    EXPECT_EQ(copy["number"], "F 2026/0002");
    EXPECT_EQ(copy["issue"], "5. 12. 2026");
    // Due is recomputed from today plus due_days; the source's payment method carries over, but
    // its id and paid state do not.
    EXPECT_EQ(copy["due"], "15. 12. 2026");
    EXPECT_EQ(copy["payment"], "karta");
    EXPECT_EQ(copy["car_id"], car);  // a copy preselects the oldest vehicle
    EXPECT_FALSE(copy.contains("id"));

    // An unknown kind and a missing document id throw rather than returning an empty form.
    EXPECT_ANY_THROW(api.document_form("bill", nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_ANY_THROW(api.document_form("invoice", 999, nullptr, nullptr, nullptr, nullptr));
}

// A list setting of another shape, written before the settings page refused
// such values, counts as never stored: the form still opens, and says so once
// in the log.
TEST_F(DocumentPage, ListSettingsOfAnotherShapeCountAsNeverStored) {
    // A bank_accounts value that is not a list opens the form with no accounts, and a bad
    // work_catalog falls back to the default works. Each bad value writes exactly one warning per
    // opening.
    test::LogCapture log;
    const auto form = [&] {
        return api.document_form("invoice", nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    // Baselines read before any setting is changed. Works start as the default catalog because no
    // work_catalog is seeded.
    const Json accounts = form()["accounts"], works = form()["works"];
    ASSERT_EQ(accounts.size(), 1u);
    ASSERT_EQ(works.size(), documents::DEFAULT_WORKS.size());
    struct Case {
        const char* key;
        const char* stored;
    };
    const Case cases[] = {
        {"bank_accounts", R"({"a": 1})"}, {"bank_accounts", R"("text")"}, {"bank_accounts", "5"},
        {"work_catalog", R"({"a": 1})"},  {"work_catalog", "null"},
    };
    for (const auto& c : cases) {
        // The seeded value is kept and restored at the end of each case, so the cases do not add
        // up.
        const std::string kept = db->get_setting(c.key);
        db->set_setting(c.key, c.stored);
        const auto before = log.warnings().size();
        const Json shown = form();
        // One opening, one warning, whichever key is bad.
        EXPECT_EQ(log.warnings().size(), before + 1) << c.key << " " << c.stored;
        // A bad bank_accounts empties only the accounts; a bad work_catalog leaves them as they
        // were.
        EXPECT_EQ(shown["accounts"], c.key == std::string("bank_accounts") ? Json::array() : accounts)
            << c.stored;
        EXPECT_EQ(shown["works"], works) << c.stored;
        if (c.key == std::string("bank_accounts")) {
            // A sample print must still work when the accounts setting is unusable.
            EXPECT_NO_THROW(api.print_sample("invoice", nullptr)) << c.stored;
        }
        db->set_setting(c.key, kept);
    }
}

// A form opened from a repair takes the repair's car, that car's owner and the repair's km. The
// work names become the billing text and leading items, and the parts follow as items.
TEST_F(DocumentPage, FormFromARepair) {
    const Id rid = db->save_repair({{"car_id", car}, {"day", "2026-12-01"}, {"km", 151000},
                                    {"title", ""}, {"parts", ""},
                                    {"works", R"(["Výměna oleje", "Přední brzdy"])"}, {"note", ""},
                                    {"mechanic", ""},
                                    {"items", R"([{"name": "Olej", "qty": "1,5", "unit": "l"},
                                                 {"name": "Těsnění", "qty": "", "unit": ""}])"}});
    // Only the repair id is given; customer and car are found through the repair.
    const Json m = api.document_form("invoice", nullptr, nullptr, nullptr, nullptr, rid);
    EXPECT_EQ(m["repair_id"], rid);
    EXPECT_EQ(m["customer_id"], cid);
    EXPECT_EQ(m["car_id"], car);
    EXPECT_EQ(m["mileage"], 151000);
    // Works joined with ", " become the billing text, since the repair title is empty.
    EXPECT_EQ(m["billing"], "Výměna oleje, Přední brzdy");
    // Works become one-piece lines with unit ks and an empty price; parts keep their quantity
    // ("1,5" gives 1.5) and unit, and an empty quantity or unit becomes 1 or ks.
    EXPECT_EQ(m["items"], (Json::parse(R"([
        {"description": "Výměna oleje", "quantity": 1, "unit": "ks", "price": ""},
        {"description": "Přední brzdy", "quantity": 1, "unit": "ks", "price": ""},
        {"description": "Olej", "quantity": 1.5, "unit": "l", "price": ""},
        {"description": "Těsnění", "quantity": 1.0, "unit": "ks", "price": ""}])")));
}

// The list and detail derive a status from type, dates, paid mark and cancel. The history records
// every state change in order.
TEST_F(DocumentPage, ListDetailAndStates) {
    // Due on 4. 12. with today 5. 12., so it is overdue by one day.
    const Id due_yesterday = saved(invoice({{"due", "4. 12. 2026"}}));
    const Id quote = saved(invoice({{"type", "quote"}, {"due", "5. 12. 2026"}}));
    // A quote can be marked paid, yet it keeps the status quote in the list.
    EXPECT_TRUE(api.mark_paid(quote, true));

    const Json list = api.documents().json();
    ASSERT_EQ(list.size(), 2u);
    // Both are issued on 4. 12., so the later save comes first.
    EXPECT_EQ(list[0]["id"], quote);  // same day: the later one first
    EXPECT_EQ(list[0]["status"], "quote");
    EXPECT_EQ(list[1]["status"], "overdue");
    // The total uses no-break spaces both for grouping and before the currency.
    EXPECT_EQ(list[1]["total"], "1\u00a0234,99\u00a0Kč");
    EXPECT_EQ(list[1]["spz"], "1B2 3456");
    // The row and detail sizes pin their exact shapes at 12 and 16 keys.
    EXPECT_EQ(list[1].size(), 12u);

    Json d = api.document(due_yesterday);
    // left is the number of days to the due date: -1 for yesterday, 0 for today.
    EXPECT_EQ(d["left"], -1);
    EXPECT_EQ(d["title"], "Faktura");
    EXPECT_EQ(d["car"], "Škoda Octavia");
    // Time comes from the fixed clock 09:05:33, with the seconds dropped.
    EXPECT_EQ(d["history"][0], (Json{{"text", "Vystaveno"}, {"at", "5. 12. 2026 v 09:05"}}));
    EXPECT_EQ(d["preview"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(api.document(quote)["left"], 0);

    api.mark_paid(due_yesterday, true);
    api.cancel_document(due_yesterday, true);
    d = api.document(due_yesterday);
    // A cancelled paid invoice shows status cancelled but still reports its paid date.
    EXPECT_EQ(d["status"], "cancelled");
    EXPECT_EQ(d["paid"], "5. 12. 2026");
    // Undoing the cancel shows paid again; undoing the payment shows overdue, since the due date
    // is past.
    api.cancel_document(due_yesterday, false);
    EXPECT_EQ(api.document(due_yesterday)["status"], "paid");
    api.mark_paid(due_yesterday, false);
    d = api.document(due_yesterday);
    EXPECT_EQ(d["status"], "overdue");
    std::vector<std::string> lines;
    for (const Json& h : d["history"]) lines.push_back(h["text"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"Vystaveno", "Zaplaceno", "Stornováno",
                                                "Storno zrušeno", "Vráceno na nezaplacené"}));
    // An unknown id gives null from the detail, while a state change on it throws.
    EXPECT_TRUE(api.document(999).is_null());
    EXPECT_ANY_THROW(api.mark_paid(999, true));

    // A deleted file comes back before the preview is made.
    fs::remove(documents::pdf_path(row(quote)));
    api.document(quote);
    // Opening the detail rewrites a missing PDF before the preview is made from it.
    EXPECT_TRUE(fs::exists(documents::pdf_path(row(quote))));
}

// The list reads only two texts of each snapshot, yet a snapshot that is not
// JSON fails it as parsing the snapshot fails.
TEST_F(DocumentPage, ListFailsOnASnapshotThatIsNotJson) {
    // Each snapshot text is written straight into the row. The list must throw the same
    // Json::exception message that Json::parse gives for that text.
    const Id did = saved(invoice(Json::object()));
    // The four texts each fail Json::parse, which the loop confirms before calling the list.
    for (const std::string bad : {"{\"customer\": {\"name\": \"Eva\"}", "{\"customer\": \"Bad \xC3( byte\"}",
                                  "{} {}", "{\"total\": 1e999}"}) {
        db->run("UPDATE documents SET snapshot = ? WHERE id = ?", {bad, did});
        std::string expected;
        try {
            const Json tree = Json::parse(bad);
        } catch (const Json::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty()) << bad;
        // The list must throw for every bad snapshot; returning normally fails the case.
        try {
            api.documents();
            ADD_FAILURE() << bad;
        } catch (const Json::exception& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

// Printing renders the PDF at the document's path, appends a history line, and then opens the file
// if opening is enabled.
TEST_F(DocumentPage, PrintingRendersRecordsAndOpens) {
    const Id did = saved(invoice());
    // Returns the same path that pdf_path gives for the stored row.
    const fs::path pdf = api.print_document(did);
    EXPECT_EQ(pdf, documents::pdf_path(row(did)));
    EXPECT_TRUE(fs::exists(pdf));
    EXPECT_NE(test::run_program({"pdftotext", pdf.string(), "-"}).find("F 2026/0001"), std::string::npos);
    // Printing an unknown document throws.
    EXPECT_ANY_THROW(api.print_document(999));
    {
        // With opening on and no application for PDF files, the call fails
        // after the render and the history line.
        const fs::path empty = dir.path() / "no-apps";
        // Empty directories for every XDG data and config lookup, so no application for PDF files
        // can be found.
        fs::create_directories(empty);
        ScopedEnv on("TEMDIX_NO_OPEN", "0");
        ScopedEnv data_home("XDG_DATA_HOME", empty.c_str());
        ScopedEnv data_dirs("XDG_DATA_DIRS", empty.c_str());
        ScopedEnv config("XDG_CONFIG_HOME", empty.c_str());
        // With opening on and nothing to open with, the call throws; the history below shows its
        // line was written first.
        EXPECT_ANY_THROW(api.print_document(did));
    }
    const Json history = Json::parse(row(did)["history"].get<std::string>());
    // The issue entry plus one print line from each of the two calls.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1]["text"], "Otevřeno k tisku");
    EXPECT_EQ(history[2]["text"], "Otevřeno k tisku");
}

// Calls go through the separate program as JSON lines with method and args, one answer line per
// call. The store is the copy under data/, as in the kill test.
TEST_F(DocumentPage, ThroughTheBridge) {
    db->close();
    fs::create_directories(dir.path() / "data");
    fs::copy_file(dir.path() / "temdix.db", dir.path() / "data" / "temdix.db");
    // The second save has no items; the paid mark gets its id as text; the list is read last.
    const auto out = test::run_bridge(
        dir.path(),
        {R"({"method": "save_document", "args": [{"party": {"name": "Jan"}, "items": [{"description": "Práce", "price": "500"}]}]})",
         R"({"method": "save_document", "args": [{"party": {"name": "Jan"}}]})",
         R"({"method": "mark_paid", "args": ["1"]})",
         R"({"method": "documents", "args": []})"},
        {"--today", "2026-12-05"});
    ASSERT_EQ(out.size(), 4u);
    // A fresh store, so the first save gets id 1 and serial 0001.
    EXPECT_EQ(Json::parse(out[0])["result"], (Json{{"ok", true}, {"id", 1}, {"number", "F 2026/0001"}}));
    // The refusal comes back as a result, not an error.
    EXPECT_EQ(Json::parse(out[1])["result"]["error"], "Přidejte aspoň jednu položku.");
    // The paid mark made with a text id reached the first document.
    EXPECT_EQ(Json::parse(out[3])["result"][0]["status"], "paid");
}

}  // namespace
}  // namespace temdix
