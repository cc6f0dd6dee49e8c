// Customers and vehicles through the page methods: form cleaning, duplicate
// check, cards and lists with deadlines and photos, archive, anonymise,
// delete and restore, and the answers for records that are gone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/shell/api.hpp"
#include "app/photos/photos.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using Id = value::Id;

// Fixture for the customer and vehicle page calls. It builds on the store fixture's database and
// temp directory, and points TEMDIX_HOME at that directory so the photo folders the tests create
// and check land inside it.
class CustomerApi : public test::StoreTest {
  protected:
    // Keeps any existing TEMDIX_HOME before overwriting it (the final 1 allows replacement), so
    // the destructor can put the process environment back for later tests.
    CustomerApi() {
        if (const char* h = std::getenv("TEMDIX_HOME")) saved_home_ = h;
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
    }
    // Restores the saved value, or unsets the variable when none was set before. Without this,
    // later tests in the same process would still see this fixture's temp directory.
    ~CustomerApi() override {
        if (saved_home_)
            setenv("TEMDIX_HOME", saved_home_->c_str(), 1);
        else
            unsetenv("TEMDIX_HOME");
    }

    // Saves a new customer (a null id means new) with an optional batch of vehicles and returns
    // the new id. EXPECT rather than ASSERT lets the failure message print the whole answer.
    Id person(const std::string& name, Json cars = Json::array()) {
        const Json r = api.save_customer({{"name", name}, {"cars", cars}}, nullptr);
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["id"].get<Id>();
    }
    // Adds one vehicle to an existing customer through the page call, so the same form cleaning
    // applies as in the app.
    Id car_of(Id cid, Json fields) {
        const Json r = api.add_car(cid, fields);
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["id"].get<Id>();
    }
    // Writes a repair straight into the store, bypassing the page calls. A non-empty doc gives the
    // repair a document number; later tests rely on such repairs being counted on the card and
    // blocking permanent deletion.
    Id repair(Id car_id, std::string day, std::optional<Id> km, std::string title,
              std::string doc = "") {
        return db->upsert_repair_for_doc(std::nullopt, car_id, day, km, title, "", doc,
                                         std::nullopt);
    }
    // A photo row with its thumbnail file ("<stem>_t.jpg" holding "abc").
    Id photo(Id car_id, std::string stem, bool with_file = true) {
        // With with_file false only the database row exists, which lets a test check the empty
        // thumbnail answer for a photo whose file is missing.
        if (with_file) std::ofstream(photos::folder(car_id) / (stem + "_t.jpg")) << "abc";
        return db->add_photo(car_id, stem);
    }
    // Moves the fixed clock to another instant. Archive stamps and deadline counts are taken from
    // this clock.
    static void at(const char* iso) { clock::fix(clock::parse_iso_datetime(iso)); }
    // Reads the raw vehicle row, so tests check what was stored rather than what a page shows.
    Json car_row(Id car_id) { return db->one("SELECT * FROM cars WHERE id = ?", {car_id}); }

    // Empty when TEMDIX_HOME was not set before the test.
    std::optional<std::string> saved_home_;
    // Every test starts on 2026-03-15 10:00. Deadlines count from that day, so an STK date of
    // 2026-03-14 comes out as -1 days left and 2026-03-15 as 0.
    test::FixedClock clock_{"2026-03-15T10:00:00"};
    // Declared after clock_, so the clock is already fixed when the Api is built over the
    // fixture's store.
    Api api{*db};
};

// The thumbnail value the pages are expected to return for a photo whose file photo() wrote.
// Photos without a file give "" instead.
constexpr const char* THUMB = "data:image/jpeg;base64,YWJj";

TEST_F(CustomerApi, CleanCarNormalisesEachField) {
    // One field per case, so each cleaning rule is checked on its own. The plate is upper-cased,
    // trimmed, and runs of tabs, no-break spaces or spaces become one space. The VIN loses spaces
    // but keeps a tab. A km string "0" gives 0 while the number 0 gives null. Fractions, signs,
    // units and empty text give null. Czech "6. 1. 2027" becomes ISO, and an unreadable date
    // becomes null.
    struct Case {
        const char* field;
        Json in, out;
    };
    const std::vector<Case> cases{
        {"spz", " 3c2  7741 ", "3C2 7741"},
        {"spz", "3c2\t\u00a07741\n", "3C2 7741"},
        {"spz", nullptr, ""},
        {"vin", " tmb ab12 ", "TMBAB12"},
        {"vin", "ab\tc", "AB\tC"},
        {"km", "112 000", 112000},
        {"km", 150000, 150000},
        {"km", "0", 0},
        {"km", 0, nullptr},
        {"km", "12.5", nullptr},
        {"km", "-5", nullptr},
        {"km", "10 km", nullptr},
        {"km", "", nullptr},
        {"year", " 2015 ", 2015},
        {"year", false, nullptr},
        {"stk_until", "6. 1. 2027", "2027-01-06"},
        {"stk_until", "2027-01-06", "2027-01-06"},
        {"stk_until", "zítra", nullptr},
        {"make", "  Škoda ", "Škoda"},
        {"make", 0, ""},
        {"color", nullptr, ""},
        {"note", 12, "12"},
    };
    // The case's field and input go into the failure message so a broken row is easy to find.
    for (const auto& c : cases)
        EXPECT_EQ(Api::_clean_car({{c.field, c.in}})[c.field], c.out) << c.field << " " << c.in;

    // Only the vehicle's own fields pass, in the order given.
    const Json clean = Api::_clean_car(
        {{"model", "Fabia"}, {"customer_id", 9}, {"archived_at", "x"}, {"spz", "a"}});
    // Comparing the dump also checks key order. customer_id and archived_at are dropped, so a
    // vehicle form cannot move the car to another owner or change its archive state.
    EXPECT_EQ(clean.dump(), R"({"model":"Fabia","spz":"A"})");
    // A null form gives an empty object rather than an error.
    EXPECT_EQ(Api::_clean_car(nullptr), Json::object());
}

// save_car writes only cleaned vehicle fields. An owner id in the payload is ignored and empty
// text clears a column to null.
TEST_F(CustomerApi, SaveCarStoresCleanFieldsOnly) {
    const Id cid = person("Jan Novák");
    const Id other = person("Eva Malá");
    const Id car = car_of(cid, {{"spz", "1AB 2345"}, {"year", 2010}, {"km", 5}});
    // customer_id points at another customer, yet the row keeps cid below. year "" is stored as
    // null.
    EXPECT_TRUE(api.save_car(car, {{"spz", " 3c2  7741 "},
                                   {"vin", "tmb ab12"},
                                   {"km", "112 000"},
                                   {"year", ""},
                                   {"customer_id", other},
                                   {"stk_until", "6. 1. 2027"}}));
    const Json row = car_row(car);
    EXPECT_EQ(row["spz"], "3C2 7741");
    EXPECT_EQ(row["vin"], "TMBAB12");
    EXPECT_EQ(row["km"], 112000);
    EXPECT_EQ(row["year"], nullptr);
    EXPECT_EQ(row["customer_id"], cid);
    EXPECT_EQ(row["stk_until"], "2027-01-06");

    // The phone's mileage change touches nothing else.
    EXPECT_TRUE(api.save_car(car, {{"km", "0"}}));
    EXPECT_EQ(car_row(car)["km"], 0);
    EXPECT_EQ(car_row(car)["spz"], "3C2 7741");
    // An unreadable STK date clears the stored deadline instead of keeping the old one.
    EXPECT_TRUE(api.save_car(car, {{"stk_until", "brzy"}}));
    EXPECT_EQ(car_row(car)["stk_until"], nullptr);
}

// Three vehicles; the third is archived, so neither its plate nor its VIN may be found afterwards.
TEST_F(CustomerApi, CheckCarPrefersVinAndIgnoresArchived) {
    const Id cid = person("Jan Novák");
    const Id a = car_of(cid, {{"spz", "3C2 7741"}, {"vin", "TMBJJ7NE0F0123456"}});
    const Id b = car_of(cid, {{"spz", "1AB 2345"}, {"vin", "WVWZZZ1JZ3W000001"}});
    const Id gone = car_of(cid, {{"spz", "9Z9 9999"}, {"vin", "ARCHIVED000000001"}});
    api.remove_car(gone, "archive");

    struct Case {
        Json spz, vin, hit;
    };
    // Plates match regardless of case, spaces and hyphens, and VINs regardless of case and spaces.
    // When the VIN and the plate point at different cars, the VIN's car wins. A VIN matching
    // nothing falls back to the plate. Empty or null input on both sides finds nothing.
    const std::vector<Case> cases{
        {"3c27741", "", a},
        {"3c2-7741", nullptr, a},
        {"", "tmbjj7ne0f 0123456", a},
        {"1AB 2345", "TMBJJ7NE0F0123456", a},  // the VIN decides over the plate
        {"1ab2345", "UNKNOWNVIN", b},          // an unknown VIN falls back to the plate
        {"9Z9 9999", "", nullptr},
        {"", "ARCHIVED000000001", nullptr},
        {"", "", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const Json hit = api.check_car(c.spz, c.vin);
        // A null answer is compared as a null Json, so cases expecting no hit can hold nullptr.
        EXPECT_EQ(hit.is_null() ? Json() : hit["id"], c.hit) << c.spz << " " << c.vin;
    }
    // The full answer for a hit has exactly id, the stored cleaned plate and the owner's name, in
    // that order.
    EXPECT_EQ(api.check_car("3c27741", "").dump(),
              (Json{{"id", a}, {"spz", "3C2 7741"}, {"owner", "Jan Novák"}}).dump());
}

// A customer created and then permanently deleted (it has no documents) supplies an id that no
// longer exists.
TEST_F(CustomerApi, RefusalsComeInOrderAndWriteNothing) {
    const Id gone = person("Smazat");
    ASSERT_NO_THROW(api.remove_customer(gone, "delete"));
    struct Case {
        const char* what;
        std::function<Json()> call;
        std::string error;
    };
    // The order of checks is shown by the mixed cases. A blank name is reported even for a gone
    // customer, so the name check comes before the existence check. " company " is trimmed and
    // asks for a company name. An unknown kind is treated as a person. add_car checks for a plate,
    // VIN, make or model before it looks up the customer.
    const std::vector<Case> cases{
        {"no data", [&] { return api.save_customer(nullptr, nullptr); },
         "Napište jméno zákazníka."},
        {"blank name",
         [&] {
             return api.save_customer({{"name", "  "}}, nullptr);
         },
         "Napište jméno zákazníka."},
        {"blank company",
         [&] {
             return api.save_customer({{"kind", " company "}, {"name", ""}}, nullptr);
         },
         "Napište název firmy."},
        {"unknown kind is a person",
         [&] {
             return api.save_customer({{"kind", "firma"}}, nullptr);
         },
         "Napište jméno zákazníka."},
        {"name before a gone customer",
         [&] {
             return api.save_customer({{"name", ""}}, gone);
         },
         "Napište jméno zákazníka."},
        {"gone customer",
         [&] {
             return api.save_customer({{"name", "X"}, {"cars", Json::array({{{"spz", "1A1"}}})}},
                                      gone);
         },
         "Zákazník už neexistuje."},
        {"car without plate, VIN, make or model",
         [&] {
             return api.add_car(gone, {{"spz", " "}, {"vin", ""}, {"make", " "}});
         },
         "Vyplňte aspoň SPZ, VIN nebo značku."},
        {"car for a gone customer",
         [&] {
             return api.add_car(gone, {{"model", "Fabia"}});
         },
         "Zákazník už neexistuje."},
    };
    // Each refusal must be exactly ok false plus the message, with no other keys.
    for (const auto& c : cases) {
        const Json r = c.call();
        EXPECT_EQ(r.dump(), (Json{{"ok", false}, {"error", c.error}}).dump()) << c.what;
    }
    // Zero rows in both tables shows the delete above removed the customer and that no refused
    // call wrote anything.
    EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM customers")["n"], 0);
    EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM cars")["n"], 0);
}

// An empty-string id saves a new customer. The kind is trimmed, a numeric phone becomes text, zip
// 0 becomes "", unknown keys are dropped, and the empty vehicle object in the batch is skipped.
// That is why only one car id comes back.
TEST_F(CustomerApi, SaveCustomerCleansAndAddsCars) {
    const Json r =
        api.save_customer({{"kind", " company "},
                           {"name", " Autodíly s.r.o. "},
                           {"phone", 777123456},
                           {"zip", 0},
                           {"ignored", "x"},
                           {"cars", Json::array({Json::object(), {{"spz", "1ab 2345"}}})}},
                          "");
    ASSERT_EQ(r["ok"], true);
    ASSERT_EQ(r["cars"].size(), 1u);
    const Id cid = r["id"];
    // The form always carries these ten keys in this order, with "" for fields never set.
    EXPECT_EQ(api.customer_form(cid).dump(),
              R"({"kind":"company","name":"Autodíly s.r.o.","phone":"777123456","email":"",)"
              R"("street":"","city":"","zip":"","ico":"","dic":"","note":""})");
    EXPECT_EQ(car_row(r["cars"][0])["spz"], "1AB 2345");

    // Editing by digit text adds the given cars and leaves the others.
    const Json e =
        api.save_customer({{"name", "Autodíly"}, {"cars", Json::array({{{"model", "Octavia"}}})}},
                          std::to_string(cid));
    EXPECT_EQ(e["id"], cid);
    EXPECT_EQ(db->customer_cars(cid).size(), 2u);
    EXPECT_EQ(api.customer_form(cid)["kind"], "person");
    // The cars answer lists only the vehicles added by this save, so an edit without a batch gives
    // an empty array and removes nothing.
    EXPECT_EQ(api.save_customer({{"name", "Autodíly"}}, cid)["cars"], Json::array());
    EXPECT_EQ(db->customer_cars(cid).size(), 2u);

    // null, 0 and "" each mean a new customer, so each call makes a new id.
    for (const Json& fresh : {Json(nullptr), Json(0), Json("")})
        EXPECT_NE(api.save_customer({{"name", "Nový"}}, fresh)["id"], cid) << fresh;
    // An unknown id gives a null form rather than an error.
    EXPECT_EQ(api.customer_form(9999), nullptr);
}

// One vehicle the store refuses fails the whole save, new customer or edit.
TEST_F(CustomerApi, RefusedVehicleWritesNothingOfTheSave) {
    const Id kept = person("Jan Novák", Json::array({{{"spz", "1A1 0001"}}}));
    // The first vehicle of the batch is valid. The second has year 12345, outside the allowed 0 to
    // 9999 range, so the store refuses it.
    const Json batch = Json::array({{{"spz", "2B2 2222"}}, {{"spz", "1A1 1111"}, {"year", "12345"}}});
    // Run once as a new customer and once as an edit of kept, which already owns a car.
    const std::pair<const char*, Json> cases[] = {{"new customer", nullptr}, {"edit", kept}};
    // Whole-table snapshots, compared after each attempt.
    const Json customers_before = db->q("SELECT * FROM customers");
    const Json cars_before = db->q("SELECT * FROM cars");
    for (const auto& [what, cid] : cases) {
        // Unlike the page-level refusals, this one arrives as a thrown ValueError. ADD_FAILURE
        // records the case where the save went through.
        try {
            api.save_customer({{"name", "X"}, {"city", "Brno"}, {"cars", batch}}, cid);
            ADD_FAILURE() << what << ": saved";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Rok výroby musí být celé číslo od 0 do 9999.") << what;
        }
        // Both tables equal their snapshots, so neither the customer row, its city, nor the valid
        // first vehicle was kept.
        EXPECT_EQ(db->q("SELECT * FROM customers"), customers_before) << what;
        EXPECT_EQ(db->q("SELECT * FROM cars"), cars_before) << what;
    }
}

// Search answers each customer with all their vehicles as name (make and model joined by a space,
// "" when both are empty) and plate. "novák" finds "Novák", so matching ignores case for accented
// letters too.
TEST_F(CustomerApi, SearchShowsEveryVehicleWhole) {
    const Id cid = person("Jan Novák");
    car_of(cid, {{"make", "Škoda"}, {"model", "A|B"}, {"spz", "1AB 2345"}});
    car_of(cid, {{"spz", "2CD 3456"}});
    person("Petr Bez Auta");
    const Json hits = api.search("novák");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["cars"].dump(),
              R"([{"name":"Škoda A|B","spz":"1AB 2345"},{"name":"","spz":"2CD 3456"}])");

    // The plate cleaning lets "|" and ";;" through, and a name or make may
    // hold them as well: each is found by what it holds and shown as it is.
    struct Case {
        std::string owner, make, model, spz, query;
    };
    // Each case puts "|" or ";;" in a different place — the plate, the make or model, or the
    // owner's name — and searches by it. The answer must show the text unchanged.
    const std::vector<Case> cases{
        {"Eva Malá", "Ford", "Ka", "AB|12", "ab|12"},
        {"Ota Velký", "Ford", "Ka", "X;;Y", "x;;y"},
        {"Iva Dlouhá", "Opel|Astra", "Combo;;", "5E5 5555", "opel|astra"},
        {"Aleš;;Krátký|", "Dacia", "Logan", "6F6;;|6666", "aleš;;krátký|"},
    };
    for (const auto& c : cases) {
        const Id owner = person(c.owner);
        car_of(owner, {{"make", c.make}, {"model", c.model}, {"spz", c.spz}});
        const Json found = api.search(c.query);
        ASSERT_EQ(found.size(), 1u) << c.query;
        EXPECT_EQ(found[0]["name"], c.owner);
        EXPECT_EQ(found[0]["cars"],
                  Json::array({{{"name", c.make + " " + c.model}, {"spz", c.spz}}})) << c.query;
    }
    // A customer without vehicles is still found, with an empty cars array.
    EXPECT_EQ(api.search("bez auta")[0]["cars"], Json::array());
    // null, empty and whitespace-only queries return an empty list, not every customer.
    for (const Json& empty : {Json(nullptr), Json(""), Json("   ")})
        EXPECT_EQ(api.search(empty), Json::array());
}

// Under the fixed day 2026-03-15: one STK deadline falls today, one was yesterday, and one car has
// none. Only the late car has repairs, one of them with a document number. The archived fourth car
// must not appear on the card.
TEST_F(CustomerApi, CustomerCardAndList) {
    const Id cid = person("Jan Novák");
    const Id today_stk = car_of(cid, {{"spz", "1A1"}, {"stk_until", "2026-03-15"}});
    const Id late_stk = car_of(cid, {{"spz", "2B2"}, {"stk_until", "2026-03-14"}, {"km", 9000}});
    car_of(cid, {{"spz", "3C3"}});
    repair(late_stk, "2026-01-05", 8000, "Olej", "F 2026/0001");
    const Id newer = repair(late_stk, "2026-02-01", 8500, "Brzdy");
    photo(today_stk, "0123456789abcdef");
    const Id alone = car_of(cid, {{"spz", "4D4"}});
    api.remove_car(alone, "archive");

    // since comes from the month the customer was created. docs counts repairs with a document
    // number, here 1. The cars come in the order the test added them, with the archived one left
    // out.
    const Json card = api.customer(cid);
    EXPECT_EQ(card["since"], "Zákazníkem od března 2026");
    EXPECT_EQ(card["archived"], false);
    EXPECT_EQ(card["docs"], 1);
    ASSERT_EQ(card["cars"].size(), 3u);
    EXPECT_EQ(card["cars"][0]["stk"].dump(), R"({"date":"15. 3. 2026","left":0})");
    EXPECT_EQ(card["cars"][0]["photo"], THUMB);
    // 2026-03-14 is one day before the fixed day, giving left -1. The car without a date gives a
    // null stk.
    EXPECT_EQ(card["cars"][1]["stk"]["left"], -1);
    EXPECT_EQ(card["cars"][1]["photo"], "");
    EXPECT_EQ(card["cars"][2]["stk"], nullptr);
    // Repairs run newest first, with the date in Czech day-month-year form and empty text or null
    // for fields the repair lacks.
    const Json& hist = card["cars"][1]["repairs"];
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[0].dump(), (Json{{"id", newer},
                                    {"date", "1. 2. 2026"},
                                    {"km", 8500},
                                    {"title", "Brzdy"},
                                    {"parts", ""},
                                    {"doc", ""},
                                    {"price", nullptr}})
                                  .dump());
    EXPECT_EQ(hist[1]["doc"], "F 2026/0001");

    // The list entry's last is the date of the customer's latest repair. Each vehicle in it has
    // exactly eight keys.
    const Json list = api.customers().json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["last"], "1. 2. 2026");
    ASSERT_EQ(list[0]["cars"].size(), 3u);
    EXPECT_EQ(list[0]["cars"][0]["photo"], THUMB);
    EXPECT_EQ(list[0]["cars"][2]["photo"], "");
    EXPECT_EQ(list[0]["cars"][0].size(), 8u);
}

TEST_F(CustomerApi, ArchiveRestoreAnonymiseDelete) {
    const Id cid = person("Jan Novák");
    const Id with = car_of(cid, {{"spz", "1A1"}});
    const Id before = car_of(cid, {{"spz", "2B2"}});
    // This car is archived on 03-01, two weeks before its owner, so the two archive stamps differ.
    at("2026-03-01T08:00:00");
    api.remove_car(before, "archive");
    at("2026-03-15T10:00:00");
    // After the customer is archived, the card shows archived with no cars and search no longer
    // finds them. The list still shows the customer with only the car archived together with them.
    EXPECT_TRUE(api.remove_customer(cid, "archive"));
    EXPECT_EQ(api.customer(cid)["archived"], true);
    EXPECT_EQ(api.customer(cid)["cars"], Json::array());
    const Json listed = api.customers().json()[0];
    EXPECT_EQ(listed["archived"], true);
    ASSERT_EQ(listed["cars"].size(), 1u);
    EXPECT_EQ(listed["cars"][0]["id"], with);
    EXPECT_EQ(api.search("novák"), Json::array());

    // Archiving the vehicle once more keeps the stamp it left with.
    at("2026-03-20T09:00:00");
    EXPECT_TRUE(api.remove_car(with, "archive"));
    ASSERT_EQ(api.customers().json()[0]["cars"].size(), 1u);

    // Restoring the customer brings back only the car archived with them. The one archived earlier
    // on its own stays archived.
    EXPECT_TRUE(api.restore_customer(cid));
    EXPECT_EQ(car_row(with)["archived_at"], nullptr);
    EXPECT_NE(car_row(before)["archived_at"], nullptr) << "archived on its own, stays archived";

    // Other spellings of how change nothing.
    for (const Json& how : {Json("Archive"), Json(""), Json(nullptr)})
        EXPECT_TRUE(api.remove_customer(cid, how));
    EXPECT_EQ(api.customer(cid)["archived"], false);

    // ico is set directly. Anonymising replaces the name but keeps the ico, and the customer stays
    // searchable under the replacement name.
    db->run("UPDATE customers SET ico = '12345678' WHERE id = ?", {cid});
    EXPECT_TRUE(api.remove_customer(cid, "anonymize"));
    EXPECT_EQ(api.customer_form(cid)["name"], "Smazaný zákazník");
    EXPECT_EQ(api.customer_form(cid)["ico"], "12345678");
    EXPECT_EQ(api.search("smazaný").size(), 1u);

    // A customer with documents keeps everything, photo folders included.
    photo(with, "0123456789abcdef");
    photo(before, "fedcba9876543210");
    const Id doc_repair = repair(before, "2026-02-02", std::nullopt, "Servis", "F 2026/0007");
    // Deletion is refused with a thrown ValueError. The card and the photo folder remain.
    try {
        api.remove_customer(cid, "delete");
        ADD_FAILURE() << "deleted a customer with documents";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Zákazník má doklady, natrvalo ho smazat nejde.");
    }
    EXPECT_TRUE(fs::exists(photos::root() / std::to_string(with)));
    EXPECT_NE(api.customer(cid), nullptr);

    // With the documented repair gone, deletion goes through. It removes the card, every car row,
    // and the photo folders of both cars, the archived one included.
    db->run("DELETE FROM repairs WHERE id = ?", {doc_repair});
    EXPECT_TRUE(api.remove_customer(cid, "delete"));
    EXPECT_EQ(api.customer(cid), nullptr);
    EXPECT_FALSE(fs::exists(photos::root() / std::to_string(with)));
    EXPECT_FALSE(fs::exists(photos::root() / std::to_string(before))) << "archived car's folder";
    EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM cars")["n"], 0);
}

// A second page call may delete what the first one is about to change.
TEST_F(CustomerApi, WritesToRecordsThatAreGoneAnswerFalse) {
    const Id cid = person("Jan Novák");
    const Id car = car_of(cid, {{"spz", "1A1"}});
    const Id gone_customer = person("Smazat");
    const Id gone_car = car_of(cid, {{"spz", "2B2"}});
    api.remove_customer(gone_customer, "delete");
    api.remove_car(gone_car, "delete");

    // Each write to a deleted record answers false. A transfer to a deleted customer leaves the
    // car with its owner, and no interval row is created for the deleted car.
    EXPECT_FALSE(api.save_car(gone_car, {{"km", 5}}));
    EXPECT_FALSE(api.transfer_car(gone_car, cid));
    EXPECT_FALSE(api.transfer_car(car, gone_customer));
    EXPECT_EQ(car_row(car)["customer_id"], cid);
    EXPECT_FALSE(api.remove_car(gone_car, "archive"));
    EXPECT_FALSE(api.restore_car(gone_car));
    EXPECT_FALSE(api.remove_customer(gone_customer, "archive"));
    EXPECT_FALSE(api.remove_customer(gone_customer, "anonymize"));
    EXPECT_FALSE(api.restore_customer(gone_customer));
    EXPECT_FALSE(api.save_interval(gone_car, "oil", {{"every_km", 1000}}, nullptr));
    EXPECT_FALSE(api.save_interval(gone_car, "stk", {{"warn_days", 30}}, nullptr));
    EXPECT_FALSE(api.reset_interval(gone_car, "oil", nullptr));
    EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM intervals")["n"], 0);

    // Deleting what is already gone leaves it gone.
    EXPECT_TRUE(api.remove_car(gone_car, "delete"));
    EXPECT_TRUE(api.remove_customer(gone_customer, "delete"));
    EXPECT_TRUE(api.remove_car(car, "scrap"));
    EXPECT_EQ(car_row(car)["archived_at"], nullptr);
    EXPECT_EQ(api.car(gone_car), nullptr);
}

// A document on a vehicle blocks its permanent deletion. The refusal is thrown, and the car and
// its photo folder stay.
TEST_F(CustomerApi, RemoveCarWithDocumentsKeepsEverything) {
    const Id car = car_of(person("Jan Novák"), {{"spz", "1A1"}});
    photo(car, "0123456789abcdef");
    repair(car, "2026-01-01", std::nullopt, "Servis", "F 2026/0001");
    try {
        api.remove_car(car, "delete");
        ADD_FAILURE() << "deleted a car with documents";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "K autu existují doklady, natrvalo ho smazat nejde.");
    }
    EXPECT_NE(api.car(car), nullptr);
    EXPECT_TRUE(fs::exists(photos::root() / std::to_string(car)));
}

TEST_F(CustomerApi, IntervalRowsOfTheVehiclePage) {
    const Id cid = person("Jan Novák");
    const Id car = car_of(cid, {{"spz", "1A1"}});
    const Id other = car_of(cid, {{"spz", "2B2"}});
    // Rows of one kind for one vehicle, oldest first, read straight from the store.
    const auto rows = [&](Id id, const char* kind) {
        return db->q("SELECT * FROM intervals WHERE car_id = ? AND kind = ? ORDER BY id",
                     {id, kind});
    };

    // Zero, empty, non-numeric and null warning periods all store 45, while digit text with spaces
    // is read, so " 1 20" gives 120. All six saves pass row id 99 and still leave exactly one stk
    // row for the car.
    for (const auto& [warn, stored] : std::vector<std::pair<Json, Json>>{
             {0, 45}, {"", 45}, {"abc", 45}, {nullptr, 45}, {"30", 30}, {" 1 20", 120}}) {
        EXPECT_TRUE(
            api.save_interval(car, "stk", {{"warn_days", warn}, {"stk_until", "6.1.2027"}}, 99));
        const Json r = rows(car, "stk");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["warn_days"], stored) << warn;
    }
    // The stk_until in the interval form is written to the car row in ISO form, and an unreadable
    // date clears it.
    EXPECT_EQ(car_row(car)["stk_until"], "2027-01-06");
    EXPECT_TRUE(api.save_interval(car, "stk", {{"stk_until", "nevím"}}, nullptr));
    EXPECT_EQ(car_row(car)["stk_until"], nullptr);

    // An oil save with only every_km stores mode both and an empty name, with every other setting
    // null.
    EXPECT_TRUE(api.save_interval(car, "oil", {{"every_km", "12 000"}}, nullptr));
    Json oil = rows(car, "oil");
    ASSERT_EQ(oil.size(), 1u);
    EXPECT_EQ(oil[0]["every_km"], 12000);
    EXPECT_EQ(oil[0]["mode"], "both");
    EXPECT_EQ(oil[0]["name"], "");
    for (const char* f : {"every_months", "last_day", "last_km", "warn_days"})
        EXPECT_EQ(oil[0][f], nullptr) << f;
    // A second oil save replaces the row whole, so the earlier every_km is gone. "1.2.26" is read
    // as 2026-02-01.
    EXPECT_TRUE(api.save_interval(
        car, "oil", {{"every_months", "6"}, {"mode", "months"}, {"last_day", "1.2.26"}}, nullptr));
    oil = rows(car, "oil");
    ASSERT_EQ(oil.size(), 1u);
    EXPECT_EQ(oil[0]["every_km"], nullptr) << "a save replaces the row whole";
    EXPECT_EQ(oil[0]["last_day"], "2026-02-01");

    // Custom saves without a row id add a row each time. The name is stored untrimmed.
    EXPECT_TRUE(api.save_interval(car, "custom", {{"name", " Filtr "}}, nullptr));
    EXPECT_TRUE(api.save_interval(car, "custom", {{"name", "Klima"}}, nullptr));
    const Json custom = rows(car, "custom");
    ASSERT_EQ(custom.size(), 2u);
    EXPECT_EQ(custom[0]["name"], " Filtr ");

    // Another vehicle's row id changes nothing there and says so.
    const Id first = custom[0]["id"];
    EXPECT_FALSE(api.save_interval(other, "custom", {{"name", "Cizí"}}, first));
    EXPECT_FALSE(api.reset_interval(other, "custom", first));
    EXPECT_EQ(rows(car, "custom")[0]["name"], " Filtr ");
    EXPECT_EQ(rows(other, "custom"), Json::array());

    // The row id is also accepted as digit text. A reset with a row id removes just that row. A
    // reset with null removes every custom row of the vehicle, and for stk removes its single row.
    EXPECT_TRUE(api.save_interval(car, "custom", {{"name", "Filtr DPF"}}, std::to_string(first)));
    EXPECT_EQ(rows(car, "custom")[0]["name"], "Filtr DPF");
    EXPECT_TRUE(api.reset_interval(car, "custom", first));
    EXPECT_EQ(rows(car, "custom").size(), 1u);
    EXPECT_TRUE(api.save_interval(car, "custom", {{"name", "Další"}}, nullptr));
    EXPECT_TRUE(api.reset_interval(car, "custom", nullptr));
    EXPECT_EQ(rows(car, "custom"), Json::array());
    EXPECT_TRUE(api.reset_interval(car, "stk", nullptr));
    EXPECT_EQ(rows(car, "stk"), Json::array());
}

// The third car's owner is archived, which archives the car too. The car is then restored on its
// own, while its owner stays archived.
TEST_F(CustomerApi, VehicleListAndCard) {
    const Id cid = person("Jan Novák");
    const Id car = car_of(
        cid, {{"make", "Škoda"}, {"spz", "1A1"}, {"stk_until", "2026-03-14"}, {"km", 100000}});
    const Id bare = car_of(cid, {{"spz", "2B2"}});
    const Id owner_gone = car_of(person("Eva Malá"), {{"spz", "3C3"}});
    api.remove_customer(car_row(owner_gone)["customer_id"], "archive");
    api.restore_car(owner_gone);
    // With the 15 000 km default shown on the card below, an oil change at 90 000 km on a car at
    // 100 000 km leaves 90 000 + 15 000 - 100 000 = 5 000 km.
    repair(car, "2026-01-31", 90000, "Výměna oleje");
    photo(car, "0123456789abcdef");
    photo(car, "fedcba9876543210", false);
    // Marks the first photo as main directly in the store; the card lists it first.
    db->run("UPDATE photos SET main = 1 WHERE file = '0123456789abcdef'");

    std::map<Id, Json> list;
    // Keyed by id, so the checks do not depend on the list's order.
    for (const Json& item : api.cars().json()) list[item["id"]] = item;
    ASSERT_EQ(list.size(), 3u);
    const Json& i = list[car];
    EXPECT_EQ(i["stkDays"], -1);
    EXPECT_EQ(i["stkDate"], "14. 3. 2026");
    EXPECT_EQ(i["oilState"], "ok");
    EXPECT_EQ(i["oilLeft"], "zbývá 5 000 km");
    EXPECT_EQ(i["monthsAway"], 2);
    EXPECT_EQ(i["photo"], THUMB);
    EXPECT_EQ(list[bare]["stkDays"], nullptr);
    EXPECT_EQ(list[bare]["stkDate"], "neznámá");
    EXPECT_EQ(list[bare]["monthsAway"], nullptr);
    EXPECT_EQ(list[bare]["photo"], "");
    // The list marks the car archived because its owner is archived, while the car's own card says
    // it is not.
    EXPECT_EQ(list[owner_gone]["archived"], true);
    EXPECT_EQ(api.car(owner_gone)["archived"], false);

    // The card carries the owner's name and the STK date in ISO form, or "" when there is none.
    // Each photo has its main flag, thumbnail and the day it was added under the fixed clock. An
    // unknown id gives null.
    const Json card = api.car(car);
    EXPECT_EQ(card["owner"], "Jan Novák");
    EXPECT_EQ(card["since"], "2026");
    EXPECT_EQ(card["stk_until"], "2026-03-14");
    EXPECT_EQ(api.car(bare)["stk_until"], "");
    ASSERT_EQ(card["photos"].size(), 2u);
    EXPECT_EQ(card["photos"][0]["main"], true);
    EXPECT_EQ(card["photos"][0]["thumb"], THUMB);
    EXPECT_EQ(card["photos"][0]["date"], "15. 3. 2026");
    EXPECT_EQ(card["photos"][1]["main"], false);
    EXPECT_EQ(card["photos"][1]["thumb"], "") << "its thumbnail file is gone";
    EXPECT_EQ(card["dues"][1]["last_day"], "2026-01-31");
    EXPECT_EQ(card["defaults"]["oil"]["every_km"], 15000);
    EXPECT_EQ(card["repairs"][0]["date"], "31. 1. 2026");
    EXPECT_EQ(api.car(4242), nullptr);
}

// Two oil changes share a day. The card takes the one with the higher km as the last change, and
// the list must reach the same distance left and state.
TEST_F(CustomerApi, SameDayRepairsDecideAlikeInListAndCard) {
    const Id car = car_of(person("Jan Novák"), {{"spz", "1A1"}, {"km", 24000}});
    repair(car, "2026-03-01", 10000, "Olej");
    repair(car, "2026-03-01", 20000, "Olej");
    repair(car, "2026-01-01", 5000, "Olej");
    const Json card_oil = api.car(car)["dues"][1];
    const Json item = api.cars().json()[0];
    EXPECT_EQ(card_oil["last_km"], 20000);
    EXPECT_EQ(item["oilLeft"], card_oil["left"]);
    EXPECT_EQ(item["oilState"], card_oil["state"]);
}

// The list reads the columns itself; with values the forms never write it
// still shows what the card's deadlines say.
TEST_F(CustomerApi, VehicleListReadsOddRowsAsTheCardDoes) {
    // Each case gets its own vehicle, named by its plate, and raw SQL that writes values the forms
    // never would. Every ? is bound to that vehicle's id.
    struct Case {
        const char* what;
        std::vector<std::string> sql;  // ? is the vehicle
        Json stk_days;
        std::string stk_date, oil_state, oil_left;
    };
    const std::string oil_in_december =
        "INSERT INTO repairs(car_id, day, km, title, created_at) "
        "VALUES(?, '2025-12-01', 40000, 'Olej', '')";
    // The odd rows: 50000.7 km is cut to 50000, so 40000 + 15000 - 50000 = 5 000 km left. Text in
    // km makes the months rule decide. An interval last_km of 0 leaves the upper-case OLEJ repair
    // to decide. The largest 64-bit every_km gives an empty distance text. A 60-day warning shows
    // 2026-05-04 as 16 + 30 + 4 = 50 days away.
    const std::vector<Case> cases{
        {"nothing known", {}, nullptr, "neznámá", "unknown", "zadejte poslední výměnu"},
        {"a fraction of a km is cut",
         {"UPDATE cars SET km = 50000.7 WHERE id = ?", oil_in_december},
         nullptr, "neznámá", "ok", "zbývá 5 000 km"},
        {"an odometer that is no number",
         {"UPDATE cars SET km = 'hodně' WHERE id = ?", oil_in_december},
         nullptr, "neznámá", "ok", "za 9 měsíců"},
        {"a row with last km 0 leaves it to the history",
         {"INSERT INTO intervals(car_id, kind, last_km) VALUES(?, 'oil', 0)",
          "INSERT INTO repairs(car_id, day, km, title, created_at) "
          "VALUES(?, '2026-03-10', 1000, 'OLEJ', '')"},
         nullptr, "neznámá", "ok", "nově vyměněno"},
        {"a deadline past any number",
         {"UPDATE cars SET km = 200 WHERE id = ?",
          "INSERT INTO intervals(car_id, kind, every_km, last_km) "
          "VALUES(?, 'oil', 9223372036854775807, 100)"},
         nullptr, "neznámá", "ok", ""},
        {"own warning period",
         {"UPDATE cars SET stk_until = '2026-05-04' WHERE id = ?",
          "INSERT INTO intervals(car_id, kind, warn_days) VALUES(?, 'stk', 60)"},
         50, "4. 5. 2026", "unknown", "zadejte poslední výměnu"},
        {"repairs without the stem",
         {"INSERT INTO repairs(car_id, day, km, title, parts, created_at) "
          "VALUES(?, '2026-01-01', 1000, 'Brzdy', 'destičky', '')"},
         nullptr, "neznámá", "unknown", "zadejte poslední výměnu"},
    };
    const Id cid = person("Jan Novák");
    std::map<Id, const Case*> made;
    for (const Case& c : cases) {
        const Id car = car_of(cid, {{"spz", c.what}});
        for (const std::string& sql : c.sql) {
            // As many copies of the vehicle id as the statement has placeholders.
            Params args(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), car);
            db->run(sql, args);
        }
        made[car] = &c;
    }
    const Json list = api.cars().json();
    ASSERT_EQ(list.size(), cases.size());
    for (const Json& item : list) {
        // The map lookup by id finds which case made this list entry.
        const Case& c = *made.at(item["id"].get<Id>());
        SCOPED_TRACE(c.what);
        EXPECT_EQ(item["stkDays"], c.stk_days);
        EXPECT_EQ(item["stkDate"], c.stk_date);
        EXPECT_EQ(item["oilState"], c.oil_state);
        EXPECT_EQ(item["oilLeft"], c.oil_left);
        // Beyond the fixed expectations, the list must agree with the card's deadlines: dues[0]
        // for STK and dues[1] for oil.
        const Json dues = api.car(item["id"].get<Id>())["dues"];
        EXPECT_EQ(item["stkDays"], dues[0]["days"]);
        EXPECT_EQ(item["oilState"], dues[1]["state"]);
        EXPECT_EQ(item["oilLeft"], dues[1]["left"]);
    }

    // A stored STK date that is not ISO fails the list, as it fails the card.
    db->run("UPDATE cars SET stk_until = '14.6.2026' WHERE id = ?", {made.begin()->first});
    EXPECT_THROW(api.cars(), ValueError);
    EXPECT_THROW(api.car(made.begin()->first), ValueError);
}

// As the page drives it: one store file, calls as JSON lines.
TEST(CustomerBridge, PageRoundTrip) {
    // The bridge runs over this home with the day fixed to 2025-11-01 and answers each input line
    // with one output line, in order.
    test::TempDir home;
    const auto out = test::run_bridge(
        home.path(),
        {
            R"({"method": "save_customer", "args": [{"name": "Jan Novák", "cars": [{"spz": " 3c2  7741 ", "km": "112 000", "stk_until": "14.6.2026"}]}]})",
            R"({"method": "check_car", "args": ["3c27741", ""]})",
            R"({"method": "save_interval", "args": ["1", "oil", {"every_km": "10 000", "mode": "km"}]})",
            R"({"method": "car", "args": [1]})",
            R"({"method": "remove_customer", "args": ["abc", "archive"]})",
            R"({"method": "save_customer", "args": [{"name": "X"}, 77]})",
            R"({"method": "_clean_car", "args": [{}]})",
        },
        {"--today", "2025-11-01"});
    ASSERT_EQ(out.size(), 7u);
    // The car id passed as "1" is accepted by save_interval. A STK date of 14.6.2026 is seven
    // months from the fixed day. The rule text reports the per-car 10 000 km setting.
    EXPECT_EQ(out[0], R"({"result":{"ok":true,"id":1,"cars":[1]}})");
    EXPECT_EQ(out[1], R"({"result":{"id":1,"spz":"3C2 7741","owner":"Jan Novák"}})");
    EXPECT_EQ(out[2], R"({"result":true})");
    const Json car = Json::parse(out[3])["result"];
    EXPECT_EQ(car["km"], 112000);
    EXPECT_EQ(car["dues"][0]["left"], "za 7 měsíců");
    EXPECT_EQ(car["dues"][1]["rule"], "každých 10 000 km, nastaveno pro toto auto");
    // A non-numeric customer id answers with an error envelope, while an unknown numeric id gives
    // the ordinary ok false answer. _clean_car, callable directly from C++, answers with an error
    // through the bridge.
    EXPECT_TRUE(Json::parse(out[4]).contains("error"));
    EXPECT_EQ(out[5], R"({"result":{"ok":false,"error":"Zákazník už neexistuje."}})");
    EXPECT_TRUE(Json::parse(out[6]).contains("error"));
}

TEST(CustomerBridge, UnreadableIntervalSettingKeepsScreensWorking) {
    test::TempDir home;
    {
        // The store is built and closed inside this block, before the bridge starts, so the bridge
        // opens the same file.
        fs::create_directories(home.path() / "data");
        Database db(home.path() / "data" / "temdix.db");
        Api api(db);
        api.save_customer({{"name", "Jan"}, {"cars", Json::array({{{"spz", "1A1"}}})}}, nullptr);
        // The oil default is written with a space in its number. The list then reports the oil
        // state as unknown, while the card's defaults read the values as 15000, 12 and both.
        db.set_setting("interval_oil", "15 000|12|both");
        db.close();
    }
    const auto out = test::run_bridge(
        home.path(), {R"({"method": "cars", "args": []})", R"({"method": "car", "args": [1]})"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Json::parse(out[0])["result"][0]["oilState"], "unknown") << out[0];
    EXPECT_EQ(Json::parse(out[1])["result"]["defaults"]["oil"],
              (Json{{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}))
        << out[1];
}

}  // namespace
}  // namespace temdix
