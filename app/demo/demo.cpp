/*
 * Seeds a store with the demo shop, built from the header's tables and this file's constants and
 * formulas. seed opens one transaction and, only on an empty store, runs _rows_before_documents,
 * then _demo_documents, then _rows_after_documents. The first step returns the FirstCars list that
 * the later two use to turn a CUSTOMERS row into a customer id and its first vehicle's id.
 * Documents go through Api so they are saved as the page saves them; every other row is plain SQL
 * through Database::run, whose result is kept as the new row's id. Dates are offsets from the
 * seeding day, and generated rows are formulas over their row index.
 */
#include "app/demo/demo.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "app/core/clock.hpp"
#include "app/core/json.hpp"
#include "app/shell/api.hpp"

namespace temdix::demo {
namespace {

using Id = std::int64_t;

// ---- The shop itself ----
constexpr std::string_view SHOP_NAME = "Autoservis U Brány";
constexpr std::string_view SHOP_STREET = "Domažlická 412";
constexpr std::string_view SHOP_ZIP = "339 01";
constexpr std::string_view SHOP_ICO = "12345679";
constexpr std::string_view SHOP_PHONE = "376 412 808";
constexpr std::string_view SHOP_EMAIL = "servis@example.com";
// The documents name it as their payment account.
constexpr std::string_view MAIN_ACCOUNT = "123456789/0100";
constexpr std::string_view SECOND_BANK = "Fio banka";
constexpr std::string_view SECOND_ACCOUNT = "2801234567/2010";

// One demo mechanic: the name and calendar colour written to its row; its index in MECHANICS is
// the mechanic number that TODAY and AROUND use.
struct Mechanic {
    std::string_view name, color;
};
constexpr std::array<Mechanic, 2> MECHANICS{{{"Pepa", "#FCA311"}, {"Martin", "#2F80C2"}}};

// A customer who has left: archived, with the one old car.
constexpr std::string_view FORMER_NAME = "Vladimír Sýkora";
constexpr std::string_view FORMER_PHONE = "606 417 293";

// ---- The documents ----
struct Item {
    std::string_view description;
    double quantity;
    std::string_view unit, price;  // whole crowns, as the page types them
};

// One demo document as _demo_documents turns it into a page form; who is taken modulo the number
// of first cars before lookup, and the issue date is back days before the seeding day.
struct Document {
    std::string_view type;
    int who;   // position in the first cars
    int back;  // days from the issue date back to the seeding day
    std::string_view billing;
    std::vector<Item> items;
    bool paid;
    std::optional<int> due;  // days from issue to due date
};

// One hour of work, shared by two documents and the cancelled invoice.
const Item WORK_HOUR{"Práce mechanika", 1, "h", "1000"};

// clang-format off
const std::array<Document, 9> DOCUMENTS{{
    {"invoice", 0, 1, "Výměna rozvodů a vodní pumpy",
     {{"Rozvodová sada", 1, "ks", "3450"}, {"Vodní pumpa", 1, "ks", "1290"},
      {"Chladicí kapalina G13", 4, "l", "140"}, {"Práce mechanika", 3.6, "h", "1000"}},
     false, 14},
    {"delivery", 1, 1, "Přední brzdy",
     {{"Brzdové kotouče přední", 2, "ks", "1590"}, {"Brzdové destičky", 1, "sada", "1240"},
      {"Práce mechanika", 1.5, "h", "1000"}},
     true, std::nullopt},
    {"quote", 8, 2, "Diagnostika a oprava turba",
     {{"Turbodmychadlo repasované", 1, "ks", "14900"}, {"Práce mechanika", 5, "h", "1000"}},
     false, 30},
    {"invoice", 4, 2, "Výměna spojky",
     {{"Spojková sada", 1, "ks", "8900"}, {"Práce mechanika", 4, "h", "1000"}}, true, 14},
    {"invoice", 3, 3, "Servis a olej",
     {{"Olej 5W-30", 5, "l", "290"}, {"Olejový filtr", 1, "ks", "320"}, WORK_HOUR}, false, 14},
    {"invoice", 2, 25, "Příprava na STK, výměna ložiska",
     {{"Ložisko kola", 1, "ks", "1850"}, {"Práce mechanika", 2, "h", "1000"}}, false, 14},
    {"delivery", 5, 5, "Rozvody",
     {{"Rozvodová sada", 1, "ks", "4200"}, {"Práce mechanika", 4, "h", "1000"}}, true,
     std::nullopt},
    {"invoice", 8, 5, "Výměna oleje a filtrů",
     {{"Olej 5W-30", 4.5, "l", "290"}, {"Filtry", 1, "sada", "690"}, WORK_HOUR}, true, 14},
    {"invoice", 9, 6, "Brzdy vzadu",
     {{"Brzdové čelisti", 1, "sada", "980"}, {"Práce mechanika", 2, "h", "1000"}}, true, 14},
}};
// clang-format on

// The invoice made by mistake and cancelled at once.
constexpr int MISTAKE_WHO = 9, MISTAKE_BACK = 6, MISTAKE_DUE_AHEAD = 8;
constexpr std::string_view MISTAKE_BILLING = "Omylem vystaveno";

// ---- Helpers ----

// Where the last UTF-8 character of s begins.
std::size_t last_char_at(std::string_view s) {
    // Steps back from the end over UTF-8 continuation bytes (10xxxxxx), stopping on the lead byte:
    // for "Van" it returns 2, and for an empty string 0.
    std::size_t at = s.size();
    while (at > 0 && (static_cast<unsigned char>(s[--at]) & 0xC0) == 0x80) {
    }
    return at;
}

// Zero-pads n to at least width digits: digits(2, 3) is "03", digits(4, 2019) is "2019".
std::string digits(int width, long long n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*lld", width, n);
    return buf;
}

// Going through sys_days lets a negative or large offset cross month and year ends.
std::string day_iso(date today, int offset) {
    return clock::iso_date(date{std::chrono::sys_days(today) + std::chrono::days(offset)});
}

// The day n days before today as the page types it: "6. 1. 2027".
std::string page_date(date today, int n) {
    return api::_cz(day_iso(today, -n));
}

// A name containing one of the legal-form abbreviations makes a company; any other name is a
// person.
bool is_company(std::string_view name) {
    for (std::string_view form : {"s.r.o.", "a.s.", "spol."})
        if (name.find(form) != std::string_view::npos) return true;
    return false;
}

// The accounts setting: the main account first, then the second bank's, serialized through
// stored_json.
std::string bank_accounts() {
    const Json accounts = Json::array({{{"name", "Hlavní účet"}, {"number", MAIN_ACCOUNT}},
                                       {{"name", SECOND_BANK}, {"number", SECOND_ACCOUNT}}});
    return stored_json(accounts);
}

// A save that does not come back whole would leave a demo without its
// documents' history or PDF files: the seeding fails instead.
Id saved(Api& api, const Json& form) {
    const Json answer = api.save_document(form, nullptr);
    // A warning counts as failure even when ok is true; the message quotes the warning when there
    // is one, else the error.
    if (answer.value("ok", false) != true || answer.contains("warning")) {
        const std::string why =
            answer.contains("warning") ? answer.value("warning", "") : answer.value("error", "");
        throw std::runtime_error("Ukázkový doklad se nepodařilo vystavit: " + why);
    }
    // The new document's id, which the caller needs to mark it paid or cancel it.
    return answer["id"].get<Id>();
}

// Price stays a string, as the page types it, while quantity goes in as a number.
Json items_of(const std::vector<Item>& items) {
    Json out = Json::array();
    for (const Item& item : items)
        out.push_back({{"description", item.description},
                       {"quantity", item.quantity},
                       {"unit", item.unit},
                       {"price", item.price}});
    return out;
}

// ---- The steps of the seeding, each on the store the last one left ----

void write_settings(Database& db) {
    // seed compares this stored version on a later preview start to decide whether to wipe.
    db.set_setting("demo_version", DEMO_VERSION);
    db.set_setting("shop_name", SHOP_NAME);
    db.set_setting("setup_done", "1");
    db.set_setting("supplier_name", SHOP_NAME);
    db.set_setting("supplier_street", SHOP_STREET);
    db.set_setting("supplier_zip", SHOP_ZIP);
    // The shop's town is the first of TOWNS.
    db.set_setting("supplier_city", TOWNS[0]);
    db.set_setting("supplier_ico", SHOP_ICO);
    db.set_setting("supplier_phone", SHOP_PHONE);
    db.set_setting("supplier_email", SHOP_EMAIL);
    db.set_setting("vat_payer", "0");
    db.set_setting("bank_accounts", bank_accounts());
}

// Each mechanic's index becomes its position, and the ids come back in MECHANICS order so a
// calendar row can turn its mechanic index into an id.
std::vector<Id> write_mechanics(Database& db) {
    std::vector<Id> mech;
    for (std::size_t k = 0; k < MECHANICS.size(); ++k)
        mech.push_back(db.run("INSERT INTO mechanics(name, position, color) VALUES(?, ?, ?)",
                              {MECHANICS[k].name, k, MECHANICS[k].color}));
    return mech;
}

// Writes each CUSTOMERS row with its vehicles and their repair rows, returning one (customer id,
// first car id) pair per row in order; a customer with no vehicle in CUSTOMER_CARS would make
// first.value() throw.
FirstCars write_customers(Database& db, date today, const std::string& stamp) {
    FirstCars first_car;
    for (int i = 0; i < static_cast<int>(CUSTOMERS.size()); ++i) {
        const Customer& c = CUSTOMERS[i];
        // Customer and vehicle rows are dated from the first of the since month: 2019 and 3 give
        // "2019-03-01T08:00:00".
        const std::string since =
            digits(4, c.since_year) + "-" + digits(2, c.since_month) + "-01T08:00:00";
        const Id cid = db.run(
            "INSERT INTO customers(kind, name, phone, email, street, zip, city, note, created_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {is_company(c.name) ? "company" : "person", c.name, c.phone, c.email, c.street, c.zip,
             c.city, c.note, since});
        std::optional<Id> first;
        int j = 0;
        for (const Vehicle& v : CUSTOMER_CARS) {
            if (v.customer != i) continue;
            const Id car = db.run(
                "INSERT INTO cars(customer_id, make, model, year, spz, vin, km, stk_until, engine, "
                "fuel, color, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {cid, v.make, v.model, v.year, v.spz, v.vin, v.km, day_iso(today, v.stk_in),
                 v.engine, v.fuel, v.color, since});
            // The first vehicle met in CUSTOMER_CARS order is the one the calendar and the
            // documents name.
            if (!first) first = car;
            // Takes the first repair_count rows of REPAIRS, newest first.
            for (int r = 0; r < repair_count(i, j); ++r) {
                const Repair& row = REPAIRS[r];
                // Each later customer's history lies a week further back per row (row 2's newest
                // repair: 1 + 14 = 15 days back), and the mileage is clamped at zero.
                db.run(
                    "INSERT INTO repairs(car_id, day, km, title, parts, doc_ref, price, "
                    "created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                    {car, day_iso(today, -(row.days_back + 7 * i)),
                     std::max<std::int64_t>(0, v.km - row.km_back), row.title, row.parts,
                     repair_ref(row.doc_ref, i), row.price, stamp});
            }
            ++j;
        }
        first_car.emplace_back(cid, first.value());
    }
    return first_car;
}

// One generated customer per LAST surname, each with one or two cars and one fixed service row per
// car.
void write_generated(Database& db, date today, const std::string& stamp) {
    for (int i = 0; i < static_cast<int>(LAST.size()); ++i) {
        const Person p = generated_customer(i);
        const Id cid = db.run(
            "INSERT INTO customers(kind, name, phone, city, created_at) "
            "VALUES('person', ?, ?, ?, ?)",
            {p.name, p.phone, p.city, p.created_at});
        for (int j = 0; j < p.cars; ++j) {
            const GeneratedCar v = generated_car(i, j);
            const Id car = db.run(
                "INSERT INTO cars(customer_id, make, model, fuel, year, spz, vin, km, stk_until, "
                "color, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {cid, v.make, v.model, v.fuel, v.year, v.spz, v.vin, v.km, day_iso(today, v.stk_in),
                 v.color, stamp});
            db.run(
                "INSERT INTO repairs(car_id, day, km, title, parts, doc_ref, price, created_at) "
                "VALUES(?, ?, ?, 'Servis', 'Olej, filtry', '', 3500, ?)",
                {car, day_iso(today, -v.repair_back), v.repair_km, stamp});
        }
    }
}

// The customer and its one car are both written before archive_customer archives it.
void write_former(Database& db, date today, const std::string& stamp) {
    const Id cid = db.run(
        "INSERT INTO customers(kind, name, phone, city, created_at) VALUES('person', ?, ?, ?, ?)",
        {FORMER_NAME, FORMER_PHONE, TOWNS[0], "2017-05-01T08:00:00"});
    db.run(
        "INSERT INTO cars(customer_id, make, model, year, spz, vin, km, stk_until, color, "
        "created_at) VALUES(?, 'Škoda', 'Felicia', 1999, '1K3 0215', 'TMBEFF61XX0123456', "
        "301000, ?, 'Zelená', ?)",
        {cid, day_iso(today, 200), stamp});
    db.archive_customer(cid, true);
}

// The lambda turns a mechanic index into its id and a CUSTOMERS row into its customer and first
// car; at() throws on an index either list lacks.
void write_calendar(Database& db, date today, const std::string& stamp, const std::vector<Id>& mech,
                    const FirstCars& first_car) {
    const auto insert = [&](int mechanic, int offset, int start, int end, int customer,
                            std::string_view work, std::string_view status) {
        const auto [cid, car] = first_car.at(customer);
        db.run(
            "INSERT INTO appointments(mechanic_id, day, start_min, end_min, customer_id, car_id, "
            "work, status, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {mech.at(mechanic), day_iso(today, offset), start, end, cid, car, work, status, stamp});
    };
    for (const TodayAppointment& a : TODAY)
        insert(a.mechanic, 0, a.start, a.end, a.customer, a.work, a.status);
    // AROUND has no day 0, so its status follows the sign of the offset alone; TODAY rows keep
    // their own statuses.
    for (const AroundAppointment& a : AROUND)
        insert(a.mechanic, a.offset, a.start, a.end, a.customer, a.work,
               a.offset < 0 ? "done" : "planned");
}

// Links keep their LINKS order as position.
void write_links(Database& db, const std::string& stamp) {
    for (std::size_t k = 0; k < LINKS.size(); ++k)
        db.run(
            "INSERT INTO links(name, url, grp, favorite, position, created_at) "
            "VALUES(?, ?, ?, ?, ?, ?)",
            {LINKS[k].name, LINKS[k].url, LINKS[k].grp, LINKS[k].favorite, k, stamp});
}

// The first three customers were opened last, the first of them most recently.
void write_opened(Database& db, date today, const FirstCars& first_car) {
    // k from 0 to 2 stamps rows 2, 1, 0 at 07:00, 08:00 and 09:00 today, so row 0 has the latest
    // time; the "T0" prefix works only for single-digit hours.
    for (int k = 0; k < 3; ++k)
        db.run("UPDATE customers SET opened_at = ? WHERE id = ?",
               {clock::iso_date(today) + "T0" + std::to_string(7 + k) + ":00:00",
                first_car.at(2 - k).first});
}

}  // namespace

// Picks the ending by how the surname ends, tested in order: "Novotný" gives "Novotná", "Vaněk"
// gives "Vaňková", "Svoboda" gives "Svobodová", "Němec" gives "Němcová", "Havlíček" gives
// "Havlíčková", and anything else adds "ová", so "Novák" gives "Nováková". "ěk" must be tested
// before the plain "ek" rule, or the softening would be skipped.
std::string _female(std::string_view last) {
    // Everything before the last n bytes, with tail after it.
    const auto ending = [last](std::size_t n, std::string_view tail) {
        return std::string(last.substr(0, last.size() - n)).append(tail);
    };
    constexpr std::string_view Y = "ý", EK = "ěk";
    if (last.ends_with(Y)) return ending(Y.size(), "á");
    if (last.ends_with(EK)) {
        // The consonant before "ěk" stays, softened where Czech writes it so.
        const std::string_view stem = last.substr(0, last.size() - EK.size());
        // The letter is taken whole even when it is multibyte, so the cut below removes its full
        // byte length.
        const std::string_view letter = stem.substr(last_char_at(stem));
        const std::string_view soft = letter == "n"   ? "ň"
                                      : letter == "d" ? "ď"
                                      : letter == "t" ? "ť"
                                                      : letter;
        return ending(EK.size() + letter.size(), std::string(soft) + "ková");
    }
    if (last.ends_with("a")) return ending(1, "ová");
    if (last.ends_with("ek") || last.ends_with("ec"))
        return ending(2, std::string(1, last.back()) + "ová");
    return ending(0, "ová");
}

// Every other car gets 2, 3 or 4 rows by (i + j) % 3: i = 2, j = 1 gives 2, and i = 0, j = 1 gives
// 3.
int repair_count(int i, int j) {
    if (i == 0 && j == 0) return static_cast<int>(REPAIRS.size());
    return 2 + (i + j) % 3;
}

// The search resumes after the inserted text, so a replacement is never scanned again: "F
// 2026/0147" for i = 3 becomes "F 2026/3147", and a reference without "/0", such as an empty one,
// stays as it is.
std::string repair_ref(std::string_view ref, int i) {
    std::string out(ref);
    if (i == 0) return out;
    const std::string with = "/" + std::to_string(i);
    for (std::size_t at = out.find("/0"); at != std::string::npos;
         at = out.find("/0", at + with.size()))
        out.replace(at, 2, with);
    return out;
}

// FIRST cycles by i % 15, and a woman's first name turns the surname through _female. For i = 1
// the phone is "737 113 229" and the created date "2019-02-01T08:00:00"; the month runs 1 to 9, so
// the "0" prefix keeps two digits. Every customer with i % 5 == 0 gets two cars.
Person generated_customer(int i) {
    const int position = i % static_cast<int>(FIRST.size());
    const std::string_view first = FIRST[position];
    const bool woman =
        std::find(FEMALE_FIRST.begin(), FEMALE_FIRST.end(), position) != FEMALE_FIRST.end();
    const std::string last = woman ? _female(LAST[i]) : std::string(LAST[i]);
    return Person{
        std::string(first) + " " + last,
        "7" + digits(2, (37 * i) % 100) + " " + digits(3, 100 + (13 * i) % 900) + " " +
            digits(3, 200 + (29 * i) % 800),
        std::string(TOWNS[i % TOWNS.size()]),
        digits(4, 2018 + i % 7) + "-0" + std::to_string(1 + i % 9) + "-01T08:00:00",
        woman,
        i % 5 == 0 ? 2 : 1,
    };
}

// The model cycles through CARS by i + 5j, the year runs 2008 to 2022, and repair_km is always
// 2000 below km. For i = 1, j = 0: CARS[1], year 2009, SPZ "2P1 1271", km 57311, STK in 93 days,
// repair 37 days back.
GeneratedCar generated_car(int i, int j) {
    const Model& m = CARS[(i + 5 * j) % CARS.size()];
    const std::int64_t km = 50000 + (7311LL * i) % 200000;
    return GeneratedCar{
        std::string(m.make),
        std::string(m.model),
        std::string(m.fuel),
        2008 + (i + j) % 15,
        std::to_string(1 + i % 9) + "P" + std::to_string((i + 3 * j) % 10) + " " +
            std::to_string(1000 + (271 * i + 4111 * j) % 9000),
        "TMB" + digits(4, i) + std::to_string(j) + "X" + digits(5, (7919LL * i) % 100000) + "AB",
        km,
        70 + (23 * i) % 600,
        std::string(COLORS[(i + j) % COLORS.size()]),
        20 + (17 * i) % 600,
        48000 + (7311LL * i) % 200000,
    };
}

// Saves each DOCUMENTS row as a form through Api and marks the paid ones afterwards, then saves
// the mistaken invoice and cancels it at once. A refusal throws out of saved and aborts seed's
// transaction.
void _demo_documents(Database& db, const FirstCars& first_car, date today) {
    Api api(db);
    for (const Document& d : DOCUMENTS) {
        const auto [cid, car] = first_car.at(d.who % first_car.size());
        Json form = Json::object();
        form["type"] = d.type;
        form["customer_id"] = cid;
        form["car_id"] = car;
        form["issue"] = page_date(today, d.back);
        // The due date counts from the issue day: back 1 and due 14 give page_date(today, -13),
        // thirteen days after today; a row without due sends an empty string.
        form["due"] = d.due ? page_date(today, d.back - *d.due) : "";
        form["billing"] = d.billing;
        form["payment"] = "prevod";
        form["account"] = MAIN_ACCOUNT;
        form["items"] = items_of(d.items);
        const Id id = saved(api, form);
        if (d.paid) api.mark_paid(id, true);
    }
    // The mistaken invoice names only a customer, dates, billing and one work hour, and falls due
    // eight days after today.
    const Json mistake{{"type", "invoice"},
                       {"customer_id", first_car.at(MISTAKE_WHO).first},
                       {"issue", page_date(today, MISTAKE_BACK)},
                       {"due", page_date(today, -MISTAKE_DUE_AHEAD)},
                       {"billing", MISTAKE_BILLING},
                       {"items", items_of({WORK_HOUR})}};
    api.cancel_document(saved(api, mistake), true);
}

// Mechanics and customers are written before the calendar, which needs their ids.
FirstCars _rows_before_documents(Database& db, date today, const std::string& stamp) {
    write_settings(db);
    const std::vector<Id> mech = write_mechanics(db);
    const FirstCars first_car = write_customers(db, today, stamp);
    write_generated(db, today, stamp);
    write_former(db, today, stamp);
    write_calendar(db, today, stamp, mech, first_car);
    return first_car;
}

void _rows_after_documents(Database& db, date today, const std::string& stamp,
                           const FirstCars& first_car) {
    write_links(db, stamp);
    write_opened(db, today, first_car);
}

void seed(Database& db, std::optional<date> today_arg, bool preview) {
    const date today = today_arg.value_or(clock::today());
    // One transaction: a seeding that fails part-way leaves the store as it
    // was, so the next start tries again instead of keeping half a demo.
    db.transaction([&] {
        if (preview) {
            // Only a store an older demo seeded is emptied: a preview pointed
            // at a real shop's folder (no version stored) must not lose it.
            const std::string stored = db.get_setting("demo_version");
            if (!stored.empty() && stored != DEMO_VERSION) db.wipe();
        }
        // A store that is not empty is left alone; only a wipe just above empties a preview store
        // again.
        if (!db.is_empty()) return;
        // One stamp dates every row this seeding writes with it.
        const std::string stamp = db::now_iso();
        const FirstCars first_car = _rows_before_documents(db, today, stamp);
        _demo_documents(db, first_car, today);
        _rows_after_documents(db, today, stamp, first_car);
    });
}

}  // namespace temdix::demo
