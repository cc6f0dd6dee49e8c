#pragma once
// The demo shop of the preview store: fixed tables and formulas over a row
// index, so the demo looks the same on every machine apart from its dates,
// which are counted from the day of seeding. Its documents are made through
// the page's own document methods.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/db.hpp"

namespace temdix::demo {

using date = std::chrono::year_month_day;

// Raising it makes the next preview start replace an older demo.
inline constexpr std::string_view DEMO_VERSION = "12";

// ---- Hand-written customers ----
struct Customer {
    std::string_view name, phone, email, street, zip, city;
    int since_year, since_month;
    std::string_view note;
};

inline constexpr std::array<Customer, 12> CUSTOMERS{{
    {"Petr Svoboda", "602 481 337", "petr.svoboda@example.com", "Plánická 218", "339 01",
     "Klatovy", 2019, 3, "Platí vždy hotově. Volat až po 16:00, přes den je v práci."},
    {"Jana Kopecká", "731 205 664", "jana.kopecka@example.com", "Komenského 92", "340 22",
     "Nýrsko", 2021, 6, ""},
    {"Šumavská doprava s.r.o.", "376 310 250", "expedice@example.com", "Průmyslová 1045",
     "339 01", "Klatovy", 2018, 1, "Faktury posílat na e-mail dispečinku. Splatnost 14 dní."},
    {"Karel Procházka", "604 718 902", "", "Nábřeží Jana Seitze 134", "342 01", "Sušice", 2020, 9,
     ""},
    {"Tomáš Veselý", "777 306 418", "", "Voříškova 677", "339 01", "Klatovy", 2022, 2, ""},
    {"Lenka Marešová", "723 590 146", "lenka.maresova@example.com", "Náměstí 38", "340 21",
     "Janovice nad Úhlavou", 2023, 5, ""},
    {"Ing. Miroslav Hájek", "608 224 570", "", "Masarykova 301", "339 01", "Klatovy", 2017, 11,
     "Chce vždy vrátit staré díly."},
    // The wife of the next row: her surname is his in the woman's form.
    {"Eva Kadlcová", "736 418 205", "", "Dlouhá 155", "340 22", "Nýrsko", 2024, 4, ""},
    {"Josef Kadlec", "603 927 314", "", "Na Návsi 64", "340 21", "Strážov", 2021, 10, ""},
    {"Martin Benda", "739 112 583", "martin.benda@example.com", "Americká 520", "342 01", "Sušice",
     2022, 7, ""},
    {"Roman Kříž", "607 845 231", "", "Palackého 76", "341 01", "Horažďovice", 2020, 3, ""},
    {"Alena Pospíšilová", "721 654 098", "", "Vídeňská 188", "339 01", "Klatovy", 2023, 1, ""},
}};

// The vehicles of CUSTOMERS, by owner's row, each owner's in order; the first
// of each owner is the one the calendar and the documents name.
struct Vehicle {
    int customer;
    std::string_view make, model;
    int year;
    std::string_view spz, vin;
    std::int64_t km;
    int stk_in;  // days from the seeding day to the STK deadline
    std::string_view engine, fuel, color;
};

inline constexpr std::array<Vehicle, 17> CUSTOMER_CARS{{
    {0, "Škoda", "Octavia III Combi", 2016, "3C2 7741", "TMBJG7NE5G0123456", 187400, 32,
     "2.0 TDI, 110 kW", "nafta", "Šedá metalíza"},
    {0, "Škoda", "Fabia II", 2010, "5T7 8812", "TMBEC25J0A3123456", 214900, 300, "1.2 HTP, 51 kW",
     "benzín", "Bílá"},
    {1, "Renault", "Clio IV", 2014, "2AB 4512", "VF15RBJ0A51234567", 142000, 6, "0.9 TCe, 66 kW",
     "benzín", "Červená"},
    {2, "Ford", "Transit", 2019, "4C1 5520", "ZI0VIRIZIZEZ12345", 231800, 25,
     "2.0 EcoBlue, 96 kW", "nafta", "Bílá"},
    {2, "Ford", "Transit Custom", 2021, "4C9 1203", "WF0YXXTTGYMA54321", 98500, 140,
     "2.0 EcoBlue, 77 kW", "nafta", "Bílá"},
    {2, "Iveco", "Daily", 2017, "3C4 7781", "ZCFC35A0005123456", 312400, 58, "3.0, 130 kW", "nafta",
     "Bílá"},
    {2, "Volkswagen", "Crafter", 2020, "4C2 0098", "WV1ZZZSYZL9123456", 176300, 210,
     "2.0 TDI, 103 kW", "nafta", "Stříbrná"},
    {2, "Ford", "Ranger", 2022, "5C1 3344", "WF0LMFE40NW123456", 61200, 400,
     "2.0 EcoBlue, 125 kW", "nafta", "Modrá"},
    {3, "Volkswagen", "Passat B8", 2017, "3C7 0042", "WVWZZZ3CZHE123456", 205300, 75,
     "2.0 TDI, 140 kW", "nafta", "Černá"},
    {4, "Škoda", "Fabia II", 2009, "5T7 8813", "TMBEC25J093123456", 264100, 11, "1.4, 63 kW",
     "benzín", "Modrá"},
    {5, "Volkswagen", "Golf VII", 2015, "1AK 0093", "WVWZZZAUZFW123456", 176000, 19,
     "1.6 TDI, 77 kW", "nafta", "Šedá"},
    {6, "Škoda", "Fabia II", 2012, "8P1 7731", "TMBEC25J0C3123456", 151900, 220, "1.2 TSI, 63 kW",
     "benzín", "Zelená"},
    {7, "Toyota", "Yaris", 2018, "5P2 8801", "VNKKG3D3X0A123456", 98200, 260, "1.5 Hybrid, 74 kW",
     "hybrid", "Oranžová"},
    {8, "Dacia", "Duster", 2020, "2C9 4471", "UU1HSDADG63123456", 88700, 45, "1.5 dCi, 85 kW",
     "nafta", "Hnědá"},
    {9, "Kia", "Ceed", 2021, "3P1 4268", "U5YH5819AML123456", 61300, 520, "1.5 T-GDi, 118 kW",
     "benzín", "Stříbrná"},
    {10, "Peugeot", "308", 2016, "2K0 7735", "VF3LCYHZPGS123456", 176000, 52,
     "1.6 BlueHDi, 88 kW", "nafta", "Bílá"},
    {11, "Hyundai", "i30", 2019, "8Z1 2203", "TMAH3512AKJ123456", 120400, 29, "1.4 T-GDi, 103 kW",
     "benzín", "Šedá"},
}};

// ---- Repair history of the hand-written vehicles, newest first ----
struct Repair {
    int days_back, km_back;
    std::string_view title, parts, doc_ref;
    std::int64_t price;  // whole crowns
};

inline constexpr std::array<Repair, 12> REPAIRS{{
    {1, 0, "Výměna rozvodů a vodní pumpy", "Rozvodová sada, vodní pumpa, chladicí kapalina",
     "F 2026/0147", 18450},
    {176, 11200, "Servis", "Olej 5W-30, olejový, vzduchový a kabinový filtr", "DL 2026/0061", 4280},
    {320, 18500, "Přední brzdy", "Kotouče a destičky, kontrola brzdové kapaliny", "F 2026/0012",
     6920},
    {458, 27200, "Příprava na STK", "Seřízení světel, výměna stěrače", "", 950},
    {540, 32000, "Výměna spojky", "Spojková sada, setrvačník", "F 2025/0310", 21400},
    {700, 41000, "Servis", "Olej, filtry", "F 2025/0190", 3990},
    {850, 50000, "Klimatizace", "Plnění, dezinfekce", "DL 2025/0044", 1650},
    {1000, 58500, "Zadní tlumiče", "2 tlumiče, silentbloky", "F 2024/0402", 5600},
    {1150, 66000, "Servis", "Olej, filtry, svíčky žhavení", "F 2024/0230", 5120},
    {1300, 74000, "Výměna baterie", "Baterie 74 Ah", "", 2890},
    {1450, 82000, "Geometrie", "Seřízení geometrie", "", 1200},
    {1600, 90500, "Servis", "Olej, filtry", "F 2023/0150", 3650},
}};

// ---- The calendar around the seeding day ----
// Mechanics by index into the two demo mechanics, customers by row of CUSTOMERS.
struct TodayAppointment {
    int mechanic, start, end, customer;
    std::string_view work, status;
};

inline constexpr std::array<TodayAppointment, 5> TODAY{{
    {0, 480, 630, 0, "rozvody", "done"},
    {0, 630, 720, 1, "brzdy", "working"},
    {0, 780, 930, 3, "servis a olej", "planned"},
    {1, 540, 690, 2, "tlumiče", "working"},
    {1, 840, 960, 6, "diagnostika", "planned"},
}};

// Days before the seeding day are done, the others planned.
struct AroundAppointment {
    int offset, mechanic, start, end, customer;
    std::string_view work;
};

inline constexpr std::array<AroundAppointment, 16> AROUND{{
    {-5, 0, 510, 630, 8, "servis"},
    {-5, 0, 780, 870, 9, "výměna pneu"},
    {-5, 1, 570, 720, 5, "spojka"},
    {-4, 0, 510, 720, 7, "brzdy"},
    {-4, 1, 720, 810, 10, "olej"},
    {-3, 0, 420, 510, 11, "STK příprava"},
    {-3, 0, 600, 720, 9, "klimatizace"},
    {-2, 1, 510, 720, 2, "STK"},
    {-1, 0, 480, 630, 4, "spojka"},
    {1, 0, 480, 660, 4, "spojka"},
    {2, 1, 540, 600, 5, "diagnostika"},
    {2, 0, 780, 900, 10, "rozvody"},
    {3, 0, 480, 540, 8, "olej"},
    {3, 1, 600, 780, 2, "tlumiče"},
    {4, 0, 840, 960, 11, "brzdy"},
    {6, 1, 480, 540, 9, "přezutí"},
}};

// ---- Material of the generated customers ----
inline constexpr std::array<std::string_view, 15> FIRST{
    "Jan",   "Petr",  "Jiří", "Pavel", "Martin", "Tomáš", "Josef", "Jana",
    "Marie", "Eva",   "Hana", "Lukáš", "Jakub",  "Lenka", "David"};
// The women's names among FIRST, by position.
inline constexpr std::array<int, 5> FEMALE_FIRST{7, 8, 9, 10, 13};

// Men's surnames; _female gives the women's form.
inline constexpr std::array<std::string_view, 35> LAST{
    "Novák",    "Svoboda",   "Novotný", "Dvořák",  "Černý",    "Kučera",   "Král",
    "Pešek",    "Vaněk",     "Malý",    "Zelenka", "Beneš",    "Marek",    "Němec",
    "Kolář",    "Horáček",   "Urban",   "Bílý",    "Beran",    "Holub",    "Šimek",
    "Kratochvíl", "Havlíček", "Hora",   "Kovář",   "Dlouhý",   "Doležal",  "Janeček",
    "Bartoš",   "Navrátil",  "Vaníček", "Mach",    "Sedlák",   "Pospíšil", "Bureš"};

struct Model {
    std::string_view make, model, fuel;
};

inline constexpr std::array<Model, 12> CARS{{
    {"Škoda", "Octavia II", "benzín"},
    {"Škoda", "Superb II", "nafta"},
    {"Volkswagen", "Polo", "benzín"},
    {"Ford", "Focus", "benzín"},
    {"Toyota", "Corolla", "hybrid"},
    {"Hyundai", "Tucson", "nafta"},
    {"Kia", "Sportage", "nafta"},
    {"Dacia", "Sandero", "benzín"},
    {"Opel", "Astra", "benzín"},
    {"Peugeot", "208", "benzín"},
    {"Renault", "Mégane", "nafta"},
    {"Škoda", "Kodiaq", "nafta"},
}};

inline constexpr std::array<std::string_view, 7> COLORS{
    "Bílá", "Černá", "Šedá", "Stříbrná", "Modrá", "Červená", "Zelená"};

// The first is the shop's own town.
inline constexpr std::array<std::string_view, 8> TOWNS{
    "Klatovy", "Nýrsko", "Sušice", "Plánice", "Švihov", "Janovice nad Úhlavou", "Strážov",
    "Běšiny"};

// ---- The links tab ----
struct Link {
    std::string_view name, url, grp;
    int favorite;
};

inline constexpr std::array<Link, 15> LINKS{{
    {"Auto Kelly", "https://www.autokelly.cz", "Díly", 1},
    {"Inter Cars", "https://www.intercars.cz", "Díly", 1},
    {"LKQ CZ", "https://www.lkq.cz", "Díly", 0},
    {"Stahlgruber", "https://www.stahlgruber.cz", "Díly", 0},
    {"APM Automotive", "https://www.apm.cz", "Díly", 0},
    {"HaynesPro", "https://www.haynespro.com", "Katalogy a návody", 1},
    {"TecAlliance", "https://www.tecalliance.net", "Katalogy a návody", 0},
    {"YouTube", "https://www.youtube.com", "Katalogy a návody", 0},
    {"Fio banka", "https://www.fio.cz", "Účetnictví a úřady", 1},
    {"Datová schránka", "https://www.mojedatovaschranka.cz", "Účetnictví a úřady", 0},
    {"Finanční správa", "https://www.financnisprava.cz", "Účetnictví a úřady", 0},
    {"Data o vozidlech", "https://www.dataovozidlech.cz", "Účetnictví a úřady", 0},
    {"Seznam Email", "https://email.seznam.cz", "Ostatní", 1},
    {"Facebook", "https://www.facebook.com", "Ostatní", 0},
    {"ČHMÚ", "https://www.chmi.cz", "Ostatní", 0},
}};

// ---- Generators: pure functions of the row index ----

// The woman's form of a man's surname.
std::string _female(std::string_view last);

// How many rows of REPAIRS vehicle j of hand-written customer i gets.
int repair_count(int i, int j);
// A REPAIRS reference as customer i's rows carry it: every "/0" becomes "/i".
std::string repair_ref(std::string_view ref, int i);

struct Person {
    std::string name, phone, city, created_at;
    bool woman;
    int cars;
};
// Generated customer i, 0 to LAST.size() - 1.
Person generated_customer(int i);

struct GeneratedCar {
    std::string make, model, fuel;
    int year;
    std::string spz, vin;
    std::int64_t km;
    int stk_in;  // days from the seeding day
    std::string color;
    // Its one repair row.
    int repair_back;
    std::int64_t repair_km;
};
// Vehicle j of generated customer i.
GeneratedCar generated_car(int i, int j);

// ---- Seeding ----

// (customer id, id of its first vehicle) of each row of CUSTOMERS, in order.
using FirstCars = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Fills a store without customers with the demo shop dated from today (the
// clock's day when none). With preview, a store an older demo seeded is
// emptied first; one without a stored demo version is never emptied. A store
// with customers is then left alone. All of it is one transaction: a failure
// leaves the store as it was and reaches the caller.
void seed(Database& db, std::optional<date> today = std::nullopt, bool preview = false);

// The demo's own rows, which seed writes around the documents in one
// transaction: the settings, mechanics, customers with their vehicles and
// repairs, and the calendar before them (answering the first cars); the
// links and the recently opened customers after them.
FirstCars _rows_before_documents(Database& db, date today, const std::string& stamp);
void _rows_after_documents(Database& db, date today, const std::string& stamp,
                           const FirstCars& first_car);

// The ten demo documents, saved, paid and cancelled through the page's own
// document methods. A document the methods refuse or cannot finish fails.
void _demo_documents(Database& db, const FirstCars& first_car, date today);

}  // namespace temdix::demo
