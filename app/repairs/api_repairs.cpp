// The repair dialog with the vehicle's repair history, and the mechanics'
// weekly calendar. Both are plain page methods over the store: every rule the
// page and the phone companion must pass lives here, in one place.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/api.hpp"
#include "app/repairs/calendar.hpp"
#include "app/shell/modules.hpp"
#include "app/core/clock.hpp"
#include "app/store/db.hpp"
#include "app/documents/documents.hpp"
#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/customers/service.hpp"
#include "app/core/text.hpp"

namespace temdix {
namespace {

using value::Id;

// The length repair_title cuts a note's first line to. A title made from works is never cut.
constexpr std::size_t TITLE_LIMIT = 120;
// The length parts_line cuts the joined parts text to. The items column still stores every part
// whole.
constexpr std::size_t PARTS_LIMIT = 300;

// The page sends "no record" as none, "", 0 or "0"; anything else must be an id.
std::optional<Id> optional_id(const Json& v) {
    // Null, empty text and other falsy values stop here, before any conversion. A value that
    // converts to 0 still means no record.
    if (!value::truthy(v)) return std::nullopt;
    const Id id = value::to_id(v);
    if (id == 0) return std::nullopt;
    return id;
}

// An absent reference is stored as JSON null, never as the id 0.
Json id_or_null(std::optional<Id> id) {
    return id ? Json(*id) : Json(nullptr);
}

using value::member;

// A member as trimmed text; a missing or null member is empty, not "None".
std::string trimmed_member(const Json& obj, std::string_view key) {
    const Json& v = member(obj, key);
    return v.is_null() ? std::string() : text::trim(value::text_of(v));
}

// Null is returned as it is. Any other value that is not an array is refused with the field's
// name, for example "Díly musí být seznam.".
const Json& list_member(const Json& obj, std::string_view key, std::string_view what) {
    const Json& v = member(obj, key);
    if (!v.is_null() && !v.is_array()) throw ValueError(std::string(what) + " musí být seznam.");
    return v;
}

using api::refusal;

// Copies a service kind's word list into the JSON array the page expects.
Json stems(std::span<const std::string_view> words) {
    Json out = Json::array();
    for (const auto w : words) out.push_back(w);
    return out;
}

// Falsy values give none. Anything else must convert through value::to_id, so interval numbers are
// read as whole numbers.
std::optional<std::int64_t> whole_or_none(const Json& v) {
    if (!value::truthy(v)) return std::nullopt;
    return value::to_id(v);
}

// The interval as the dialog shows it: "15 000 km nebo 12 měsíců".
std::string interval_rule(const Json& interval) {
    // Zero and missing values are left out. {every_km: 0, every_months: 6} therefore reads "6
    // měsíců", with no " nebo ".
    std::vector<std::string> parts;
    const auto km = whole_or_none(member(interval, "every_km"));
    const auto months = whole_or_none(member(interval, "every_months"));
    if (km && *km != 0) parts.push_back(service::_num(*km) + " km");
    if (months && *months != 0) parts.push_back(std::to_string(*months) + " měsíců");
    return text::join(parts, " nebo ");
}

// The dialog offers mechanics only while the modules setting has "mechanici" switched on.
bool mechanics_module_on(Database& db) {
    return value::truthy(member(read_modules(db), "mechanici"));
}

// A stored JSON column; empty text means the row predates it.
Json stored_list(const Json& column) {
    // A column that is not text counts as empty too. A parse failure of non-empty text passes on
    // to the caller.
    const std::string text = column.is_string() ? column.get<std::string>() : std::string();
    if (text.empty()) return Json::array();
    return parse_json_text(text);
}

// Parts typed before the structured list existed: "filtr, olej 4 l".
Json parts_from_text(const Json& column) {
    Json out = Json::array();
    const std::string text = column.is_string() ? column.get<std::string>() : std::string();
    std::size_t start = 0;
    // The loop runs while start may still equal the size, so the last piece after the final comma
    // is read. Once that piece is done, start becomes size + 1 and the loop ends. An empty column
    // yields one empty piece, which is dropped.
    while (start <= text.size()) {
        // With no comma left, find answers npos, and min turns that into the end of the text.
        // "filtr, olej 4 l" splits into "filtr" and "olej 4 l", each with an empty qty and unit.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string piece = text::trim(std::string_view(text).substr(start, comma - start));
        if (!piece.empty()) out.push_back(Json{{"name", piece}, {"qty", ""}, {"unit", ""}});
        start = comma + 1;
    }
    return out;
}

// Null and any other non-text value read as empty text.
std::string text_column(const Json& v) {
    return v.is_string() ? v.get<std::string>() : "";
}

// A repair already saved, as the dialog edits it.
Json edit_values(const Json& row) {
    const std::string works = text_column(member(row, "works"));
    const std::string note = text_column(member(row, "note"));
    const Json& km = member(row, "km");
    Json data = Json::object();
    data["id"] = member(row, "id");
    data["date"] = api::_cz(text_column(member(row, "day")));
    // A mileage that value::truthy rejects shows as an empty field rather than as a number.
    data["km"] = value::truthy(km) ? km : Json("");
    data["works"] = stored_list(member(row, "works"));
    // The row's own note comes first. A row with neither a note nor works shows its title as the
    // note, so the title's text is not lost when the repair is edited.
    data["note"] = !note.empty() ? note : works.empty() ? text_column(member(row, "title")) : "";
    // Uses the structured items when they are stored. Otherwise the old comma-separated parts text
    // is split into names with no quantity or unit.
    data["parts"] = text_column(member(row, "items")).empty()
                        ? parts_from_text(member(row, "parts"))
                        : stored_list(member(row, "items"));
    data["mechanic"] = text_column(member(row, "mechanic"));
    data["doc"] = text_column(member(row, "doc_ref"));
    return data;
}

// What the typed mileage says: none, a number, or the sentence refusing it.
struct Mileage {
    // Set only for a typed number that value::is_mileage accepts.
    std::optional<std::int64_t> km;
    // A non-null text means the mileage is refused. km is then none.
    const char* refusal = nullptr;
};

Mileage read_mileage(const Json& typed) {
    // Blanks are removed first, so "125 000" reads as 125000. Any other non-digit, including a
    // sign or a decimal mark, is refused below.
    std::string digits;
    for (char c : value::text_or_empty(typed))
        if (c != ' ') digits += c;
    // An empty field means no mileage, which is not the same as zero.
    if (digits.empty()) return {};
    for (char c : digits)
        if (c < '0' || c > '9') return {std::nullopt, "Stav tachometru zapište jen číslicemi."};
    std::int64_t km = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), km);
    // Digits too many for any number are past the ceiling too.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || !value::is_mileage(km))
        return {std::nullopt, value::MILEAGE_REFUSAL};
    return {km};
}

struct Part {
    std::string name, qty, unit;
};

std::vector<Part> read_parts(const Json& data) {
    std::vector<Part> parts;
    for (const Json& p : list_member(data, "parts", "Díly")) {
        // One malformed entry refuses the whole save, not just that part.
        if (!p.is_object()) throw ValueError("Každý díl musí mít název, množství a jednotku.");
        const auto field = [&](std::string_view key) {
            return text::trim(value::text_or_empty(member(p, key)));
        };
        Part part{field("name"), field("qty"), field("unit")};
        // A part whose trimmed name is empty is dropped silently, whatever quantity or unit it
        // carries.
        if (!part.name.empty()) parts.push_back(std::move(part));
    }
    return parts;
}

// The one-line history title: the works, else the note's first line.
std::string repair_title(const std::vector<std::string>& works, const std::string& note) {
    // The works are joined whole. Only a title taken from the note is cut. The note "Výměna
    // brzd\nzadní kola" gives the title "Výměna brzd", and a note without a newline is used
    // entire.
    if (!works.empty()) return text::join(works, ", ");
    return text::cut(note.substr(0, note.find('\n')), TITLE_LIMIT);
}

// Deadlines search this text for service words, so each part reads "name qty unit".
std::string parts_line(const std::vector<Part>& parts) {
    // Empty fields are skipped so no double blanks appear. {"olej","4","l"} and {"filtr","",""}
    // give "olej 4 l, filtr".
    std::vector<std::string> pieces;
    for (const auto& p : parts) {
        std::vector<std::string> words;
        for (const std::string* w : {&p.name, &p.qty, &p.unit})
            if (!w->empty()) words.push_back(*w);
        pieces.push_back(text::join(words, " "));
    }
    return text::cut(text::join(pieces, ", "), PARTS_LIMIT);
}

// Renames store columns to the calendar's keys, such as start_min to start and who_phone to phone.
// The shown texts become "" when null. Ids, work and status pass on as stored.
Json appointment_item(const Json& row) {
    const auto text_or_blank = [](const Json& v) { return v.is_null() ? Json("") : v; };
    Json item = Json::object();
    item["id"] = member(row, "id");
    item["day"] = member(row, "day");
    item["mechanic_id"] = member(row, "mechanic_id");
    item["start"] = member(row, "start_min");
    item["end"] = member(row, "end_min");
    item["who"] = text_or_blank(member(row, "who"));
    item["phone"] = text_or_blank(member(row, "who_phone"));
    item["car"] = text_or_blank(member(row, "car"));
    item["spz"] = text_or_blank(member(row, "spz"));
    item["work"] = member(row, "work");
    item["status"] = member(row, "status");
    item["customer_id"] = member(row, "customer_id");
    item["car_id"] = member(row, "car_id");
    return item;
}

// A falsy value gives 0. A missing end therefore reads as 0, which save_appointment's end <= start
// check refuses for any start of 0 or more.
Id minutes(const Json& v) {
    return value::truthy(v) ? value::to_id(v) : 0;
}

}  // namespace

Json Api::repair_form(Id car_id, const Json& repair_id) {
    const Json car = _db.car(car_id);
    // An unknown car answers null rather than a refusal text.
    if (car.is_null()) return nullptr;

    const Json defaults = service::defaults(_db);
    std::map<std::string, Json, std::less<>> own;
    // The car's own intervals, keyed by kind. A later row of the same kind replaces an earlier
    // one.
    for (const Json& row : _db.intervals_of(car_id)) own[text_column(member(row, "kind"))] = row;

    Json kinds = Json::array();
    for (const auto& kind : service::KINDS) {
        const auto mine = own.find(kind.key);
        // The car's own interval wins over the shop default for that kind.
        const Json& interval = mine != own.end() ? mine->second : member(defaults, kind.key);
        kinds.push_back(Json{{"name", kind.name},
                             {"words", stems(kind.words)},
                             {"need", stems(kind.need)},
                             {"rule", interval_rule(interval)}});
    }

    // The active list is read even with the module off, because it still names the mechanic of
    // today's appointment below.
    const Json active = _db.mechanics();
    Json mechanics = Json::array();
    if (mechanics_module_on(_db))
        for (const Json& m : active) mechanics.push_back(member(m, "name"));

    Json works = Json::array();
    for (const Json& entry : documents::works(_db)) {
        // Every catalogue entry must be a [name, unit] pair. One malformed entry refuses the whole
        // form.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string())
            throw ValueError("Katalog prací v nastavení není seznam dvojic název a jednotka.");
        // Hourly labour is billed on documents, not ticked off as work done.
        if (entry[1] != "h") works.push_back(entry[0]);
    }

    const std::string today = clock::iso_date(clock::today());
    Json todays = nullptr;
    // Only the first of today's appointments for this car is used.
    for (const Json& a : _db.appointments_between(today, today))
        if (member(a, "car_id") == car_id) {
            todays = a;
            break;
        }
    std::string mechanic;
    if (!todays.is_null())
        for (const Json& m : active)
            if (member(m, "id") == member(todays, "mechanic_id"))
                mechanic = text_column(member(m, "name"));
    // With no appointment mechanic, a single offered mechanic becomes the default. With the module
    // off the list is empty, so no default is set.
    if (mechanic.empty() && mechanics.size() == 1) mechanic = mechanics[0].get<std::string>();

    Json data{{"date", api::_cz(today)}, {"km", ""},
              {"works", Json::array()},  {"note", ""},
              {"parts", Json::array()},  {"mechanic", mechanic}};
    const std::string planned = todays.is_null() ? "" : text_column(member(todays, "work"));
    // The planned work ticks catalogue works by case-folded containment in either direction. The
    // plan "výměna oleje a filtru" ticks "Výměna oleje". If nothing matches, the plan becomes the
    // note.
    if (!planned.empty()) {
        const std::string wanted = text::lower(planned);
        for (const Json& w : works) {
            const std::string name = text::lower(w.get<std::string>());
            if (wanted.find(name) != std::string::npos || name.find(wanted) != std::string::npos)
                data["works"].push_back(w);
        }
        if (data["works"].empty()) data["note"] = planned;
    }

    if (const auto rid = optional_id(repair_id)) {
        const Json row = _db.repair(*rid);
        // Editing replaces all the defaults, but only for a repair of this car. A missing repair,
        // or another car's repair, leaves the new-repair form.
        if (!row.is_null() && member(row, "car_id") == car_id) data = edit_values(row);
    }

    Json out = Json::object();
    // The name is trimmed, so a missing make or model leaves no stray blank.
    out["car"] = Json{{"id", member(car, "id")},
                      {"spz", member(car, "spz")},
                      {"name", text::trim(text_column(member(car, "make")) + " " +
                                          text_column(member(car, "model")))},
                      {"make", member(car, "make")},
                      {"owner", member(car, "owner")},
                      {"customer_id", member(car, "customer_id")},
                      {"color", member(car, "color")}};
    const auto last_km = _db.last_km(car_id);
    out["last_km"] = last_km ? Json(*last_km) : Json(nullptr);
    out["works"] = std::move(works);
    out["mechanics"] = std::move(mechanics);
    out["kinds"] = std::move(kinds);
    out["data"] = std::move(data);
    return out;
}

Json Api::save_repair(Id car_id, const Json& data_in, const Json& repair_id) {
    // Falsy data becomes an empty object, so each member look-up below has an object to read.
    const Json data = value::truthy(data_in) ? data_in : Json::object();
    std::optional<std::int64_t> raised_km;
    // From the vehicle's look-up to the write, one write: a vehicle deleted at
    // the same moment is gone before the look-up, or its delete comes after the
    // row is written; and a document cannot take the row over in between the
    // ownership checks and the write.
    const Json answer = _db.transaction([&]() -> Json {
        if (_db.car(car_id).is_null()) return refusal("Auto se nepodařilo najít.");

        const auto day = api::_iso(member(data, "date"));
        if (!day) return refusal("Datum zapište jako den. měsíc. rok, třeba 5. 12. 2026.", "date");
        // ISO date texts compare in date order, so plain string comparison finds a future day.
        // Today itself is allowed.
        if (*day > clock::iso_date(clock::today()))
            return refusal("Oprava nemůže být v budoucnosti. Na budoucí termín použijte kalendář.",
                           "date");

        const Mileage mileage = read_mileage(member(data, "km"));
        if (mileage.refusal) return refusal(mileage.refusal, "km");

        std::vector<std::string> works;
        for (const Json& w : list_member(data, "works", "Práce")) {
            // Null entries and blank names are skipped. Other values are turned to text by
            // value::text_of.
            std::string name = w.is_null() ? std::string() : text::trim(value::text_of(w));
            if (!name.empty()) works.push_back(std::move(name));
        }
        const std::string note = trimmed_member(data, "note");
        const std::vector<Part> parts = read_parts(data);
        // Any one of works, note or parts is enough for a repair.
        if (works.empty() && note.empty() && parts.empty())
            return refusal("Vyberte, co se dělalo, nebo napište popis opravy.", "works");

        Json works_json = Json::array();
        for (const auto& w : works) works_json.push_back(w);
        Json items_json = Json::array();
        for (const auto& p : parts)
            items_json.push_back(Json{{"name", p.name}, {"qty", p.qty}, {"unit", p.unit}});

        Json row = Json::object();
        row["car_id"] = car_id;
        row["day"] = *day;
        row["km"] = mileage.km ? Json(*mileage.km) : Json(nullptr);
        row["title"] = repair_title(works, note);
        row["parts"] = parts_line(parts);
        row["works"] = stored_json(works_json);
        row["note"] = note;
        row["mechanic"] = trimmed_member(data, "mechanic");
        row["items"] = stored_json(items_json);

        std::optional<Id> existing;
        // An id that names no repair is not refused: existing stays none, as it does for a new
        // repair.
        if (const auto rid = optional_id(repair_id)) {
            const Json old = _db.repair(*rid);
            if (!old.is_null()) {
                if (!text_column(member(old, "doc_ref")).empty())
                    return refusal("Tahle oprava patří k dokladu. Upravte ji přes doklad.");
                // Rewriting another vehicle's history from this vehicle's dialog
                // would move a repair between cars without anyone noticing.
                if (member(old, "car_id") != car_id)
                    return refusal("Tahle oprava patří k jinému autu.");
                existing = *rid;
            }
        }
        const Id id = _db.save_repair(row, existing);
        // A reading of 0 never raises the car's mileage. A refused save returns before this line,
        // so raised_km stays empty.
        if (mileage.km && *mileage.km != 0) raised_km = mileage.km;
        return Json{{"ok", true}, {"id", id}};
    });
    // Runs only after the transaction has returned its answer, so a refused or failed save never
    // raises the car's mileage.
    if (raised_km) _db.bump_car_km(car_id, *raised_km);
    return answer;
}

Json Api::delete_repair(Id repair_id) {
    // Holds the store lock across the look-up and the delete, so the doc_ref check and the delete
    // see the same row.
    std::lock_guard guard(_db.lock());
    Json row = _db.repair(repair_id);
    // A repair that is already gone answers ok false, without any refusal text.
    if (row.is_null()) return Json{{"ok", false}};
    if (!text_column(member(row, "doc_ref")).empty())
        return refusal("Tahle oprava patří k dokladu, smazat ji nejde.");
    _db.delete_repair(repair_id);
    // The deleted row is returned whole, so restore_repair can put it back under its old id.
    return Json{{"ok", true}, {"row", std::move(row)}};
}

Json Api::restore_repair(const Json& row) {
    // Every column is restored, id and created_at included, so the repair returns exactly as it
    // was deleted. This list and the INSERT's column list and placeholders must stay in the same
    // order.
    static constexpr std::array<std::string_view, 13> COLUMNS{
        "id",    "car_id",     "day",   "km",   "title",    "parts", "doc_ref",
        "price", "created_at", "works", "note", "mechanic", "items"};
    Params values;
    for (const auto column : COLUMNS) values.push_back(member(row, column));
    try {
        _db.run(
            "INSERT INTO repairs(id, car_id, day, km, title, parts, doc_ref, price, created_at, works, "
            "note, mechanic, items) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            values);
    } catch (const DbError& e) {
        log::error("Oprava se nevrátila", e);
        // A primary-key clash means a row with this id already exists, as when a restore is sent
        // twice. Every other store failure gets the general message after it is logged.
        if (e.code() == SQLITE_CONSTRAINT_PRIMARYKEY) throw ValueError("Tahle oprava už je zpět v historii.");
        throw ValueError("Opravu se nepodařilo obnovit.");
    }
    return Json{{"ok", true}};
}

Json Api::week(const Json& monday) {
    const auto today = clock::today();
    auto base = today;
    // With no monday given, today picks the week. Any valid date goes through calendar::monday_of
    // to find its week's start.
    if (value::truthy(monday)) {
        const std::string text = value::text_of(monday);
        const auto parsed = clock::parse_iso_date(text);
        // The bad text is cut to 40 characters before it is quoted back to the user.
        if (!parsed) throw ValueError("„" + text::cut(text, 40) + "“ není platné datum.");
        base = *parsed;
    }
    const auto first = calendar::monday_of(base);
    // The Sunday, six days after the Monday. The store is asked for the range from first to last,
    // and repair_form's today-to-today call relies on both ends being included.
    const auto last =
        std::chrono::year_month_day{std::chrono::sys_days{first} + std::chrono::days{6}};

    Json items = Json::array();
    for (const Json& row : _db.appointments_between(clock::iso_date(first), clock::iso_date(last)))
        items.push_back(appointment_item(row));

    Json out = Json::object();
    out["monday"] = clock::iso_date(first);
    out["label"] = calendar::week_label(first);
    out["days"] = calendar::week_days(first, today);
    out["mechanics"] = _db.mechanics();
    out["items"] = std::move(items);
    return out;
}

Json Api::appointment(Id aid) {
    return _db.appointment(aid);
}

Json Api::save_appointment(const Json& data_in, const Json& aid) {
    // Anything but an object is read as an empty object, whose 0 to 0 times are then refused.
    const Json data = data_in.is_object() ? data_in : Json::object();
    const Id start = minutes(member(data, "start_min"));
    const Id end = minutes(member(data, "end_min"));
    // Checked before the transaction because it needs no store. 480 to 480 (8:00 to 8:00) is
    // refused.
    if (end <= start) return refusal("Konec musí být později než začátek.");
    // The references are checked within the write, so neither the customer,
    // the vehicle, the column nor the appointment being edited can vanish
    // between the check and the write.
    return _db.transaction([&]() -> Json {
        // An id that names no customer or vehicle is none, as the store leaves
        // an appointment whose customer or vehicle is deleted: stored, it would
        // show an empty name, and a record created later under that id would
        // take it over. The typed texts stand in.
        const auto existing = [&](std::string_view table, std::string_view key) {
            std::optional<Id> id = optional_id(member(data, key));
            // The table name comes only from the two literals passed in this function.
            if (id && _db.one("SELECT id FROM " + std::string(table) + " WHERE id = ?", {*id}).is_null())
                id.reset();
            return id;
        };
        const std::optional<Id> customer = existing("customers", "customer_id");
        // A known customer or a typed name is enough.
        if (!customer && trimmed_member(data, "name").empty())
            return refusal("Vyberte zákazníka nebo napište jméno.");
        // A day that is not a date would be stored but never fall into any week.
        const Json& day = member(data, "day");
        if (!day.is_string() || !clock::parse_iso_date(day.get<std::string>()))
            return refusal("Termín musí mít platné datum.");
        // A hidden column still takes appointments; a deleted one is gone
        // from every week.
        const std::optional<Id> mechanic = optional_id(member(data, "mechanic_id"));
        // Unlike a customer or a vehicle, an unknown column is refused rather than dropped.
        if (mechanic && _db.one("SELECT id FROM mechanics WHERE id = ?", {*mechanic}).is_null())
            return refusal("Sloupec kalendáře už neexistuje.");

        const Json& status = member(data, "status");
        Json record = Json::object();
        record["mechanic_id"] = id_or_null(mechanic);
        record["day"] = day;
        record["start_min"] = start;
        record["end_min"] = end;
        record["customer_id"] = id_or_null(customer);
        // A car id that names no vehicle is dropped the same way, and the typed car_text then
        // describes the car.
        record["car_id"] = id_or_null(existing("cars", "car_id"));
        for (const char* key : {"name", "car_text", "phone", "work"})
            record[key] = text::trim(value::text_or_empty(member(data, key)));
        // Any truthy status is stored as its text. A missing status starts the appointment as
        // "planned".
        record["status"] = value::truthy(status) ? Json(value::text_of(status)) : Json("planned");

        const auto target = optional_id(aid);
        // Editing an appointment deleted meanwhile is refused rather than quietly recreated.
        if (target && _db.appointment(*target).is_null())
            return refusal("Termín už v kalendáři není, mezitím ho někdo smazal.");
        const Id id = _db.save_appointment(record, target);
        return Json{{"ok", true}, {"id", id}};
    });
}

bool Api::delete_appointment(Id aid) {
    // Answers true once the store call returns.
    _db.delete_appointment(aid);
    return true;
}

bool Api::set_appointment_status(Id aid, const Json& status) {
    // Only the three known statuses are written. Any other value is ignored but still answered
    // with true.
    if (status == "planned" || status == "working" || status == "done")
        _db.set_appointment_status(aid, status.get<std::string>());
    return true;
}

Json Api::clashes(const Json& day, const Json& mechanic_id, const Json& start, const Json& end,
                  const Json& exclude) {
    // A non-text day is turned into text by value::text_of. Start and end must convert through
    // to_id, while the mechanic and the excluded appointment may be absent.
    const std::string text = day.is_string() ? day.get<std::string>() : value::text_of(day);
    return _db.clashes(text, optional_id(mechanic_id), value::to_id(start), value::to_id(end),
                       optional_id(exclude));
}

// The parameter names the page sends for each method. Names paired with nullptr are the ones these
// methods treat as optional.
void register_repair_methods(bridge::Registry<Api>& r) {
    r.add("repair_form", &Api::repair_form, {"car_id", {"repair_id", nullptr}});
    r.add("save_repair", &Api::save_repair, {"car_id", "data", {"repair_id", nullptr}});
    r.add("delete_repair", &Api::delete_repair, {"repair_id"});
    r.add("restore_repair", &Api::restore_repair, {"row"});
    r.add("week", &Api::week, {{"monday", nullptr}});
    r.add("appointment", &Api::appointment, {"aid"});
    r.add("save_appointment", &Api::save_appointment, {"data", {"aid", nullptr}});
    r.add("delete_appointment", &Api::delete_appointment, {"aid"});
    r.add("set_appointment_status", &Api::set_appointment_status, {"aid", "status"});
    r.add("clashes", &Api::clashes, {"day", "mechanic_id", "start", "end", {"exclude", nullptr}});
}

}  // namespace temdix
