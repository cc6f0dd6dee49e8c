#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/decimal.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/documents/documents.hpp"
#include "app/documents/rates.hpp"
#include "app/core/money.hpp"
#include "app/shell/api.hpp"
#include "app/shell/modules.hpp"
#include "platform/desktop.hpp"

namespace temdix {

// ---- Euro rate ----
// The bank's rate of the day; when it cannot be had, the last one that could,
// marked old. Stored as {rate, date} in eur_rate_last.
Json Api::eur_rate() {
    try {
        const rates::EurRate fresh = rates::fetch_eur();
        _db.set_setting("eur_rate_last", Json{{"rate", fresh.rate}, {"date", fresh.date}}.dump());
        return Json{{"ok", true}, {"rate", fresh.rate}, {"date", fresh.date},
                    {"date_cz", api::_cz(fresh.date)}};
    } catch (const std::exception&) {
        // Offline, or the file changed its form: the stored rate serves.
    }
    const std::string stored = _db.get_setting("eur_rate_last");
    if (stored.empty()) return Json{{"ok", false}};
    // A stored value that is not what this method wrote fails the call.
    const Json last = parse_json_text(stored);
    const std::string date = last.at("date").get<std::string>();
    return Json{{"ok", true}, {"old", true}, {"rate", last.at("rate")}, {"date", date},
                {"date_cz", api::_cz(date)}};
}
// ---- end of euro rate ----

namespace fs = std::filesystem;

// ---- saving a copy of a document's PDF ----

Json Api::save_document_pdf(Id did) {
    const fs::path file = documents::render(_db, did);
    if (!_window) return nullptr;
    const auto chosen = _window->save_file(file.filename().string(), {{"PDF", {"*.pdf", "*.PDF"}}});
    if (!chosen || chosen->empty()) return nullptr;
    const ValueError failed("PDF se nepodařilo uložit do " + chosen->string() + ".");
    std::error_code ec;
    if (fs::equivalent(file, *chosen, ec)) throw failed;
    try {
        files::PendingFile copy(*chosen, files::Readers::Everyone);
        fs::copy_file(file, copy.path(), fs::copy_options::overwrite_existing);
        copy.commit();
    } catch (const std::system_error&) {
        throw failed;
    }
    documents::add_history(_db, did, "Uloženo jako PDF");
    return chosen->string();
}

// ---- the documents page: list, form, save, detail and states ----

namespace {

constexpr std::string_view GONE = "Doklad už neexistuje.";
constexpr std::array<std::string_view, 10> SUPPLIER_KEYS{
    "company_name", "street", "zip", "city", "ico", "dic", "phone", "email", "web", "registry_note"};
constexpr std::array<std::string_view, 8> PARTY_KEYS{"name", "street", "zip", "city",
                                                     "ico",  "dic",    "phone", "email"};
constexpr std::array<std::string_view, 3> PAYMENTS{"prevod", "hotove", "karta"};

using value::member;

std::string text_member(const Json& obj, std::string_view key) {
    const Json& v = member(obj, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// A stored JSON text as its value; an empty text is the fallback.
Json parsed(const Json& stored, Json fallback) {
    if (!stored.is_string() || stored.get<std::string>().empty()) return fallback;
    return parse_json_text(stored.get<std::string>());
}

// A list column of a repair row; what is missing or unreadable counts as empty.
Json repair_list(const Json& stored) {
    try {
        Json v = parsed(stored, Json::array());
        return v.is_array() ? v : Json::array();
    } catch (const Json::exception&) {
        return Json::array();
    }
}

std::string cz_or_empty(const Json& iso) {
    return iso.is_string() && !iso.get<std::string>().empty() ? api::_cz(iso.get<std::string>())
                                                              : std::string();
}

// A page id that may be absent: null, "" and 0 are none; anything else must
// convert.
std::optional<value::Id> optional_id(const Json& v) {
    if (v.is_null() || (v.is_string() && text::trim(v.get<std::string>()).empty()))
        return std::nullopt;
    const value::Id id = value::to_id(v);
    return id == 0 ? std::nullopt : std::optional(id);
}

std::int64_t int_member(const Json& row, std::string_view key) {
    const Json& v = member(row, key);
    return v.is_number() ? v.get<std::int64_t>() : 0;
}

std::string year_of(std::string_view iso) { return std::string(iso.substr(0, 4)); }

// Bounds of a document number, which names its PDF file: a file name has
// room for 255 bytes, and the file is written beside a temporary of a
// longer name.
constexpr std::size_t NUMBER_MAX_CHARS = 64;
constexpr std::size_t STEM_MAX_BYTES = 200;

// A line's VAT rate as a whole percentage. A fraction would print a tax the
// shop did not mean, and a truth value is no rate at all: both fail the call
// rather than being cut to a whole number.
value::Id vat_percent(const Json& vat) {
    if (vat.is_boolean() ||
        (vat.is_number_float() && std::trunc(vat.get<double>()) != vat.get<double>()))
        throw ValueError("Sazba DPH „" + text::cut(stored_json(vat), 40) +
                         "“ musí být celé číslo procent.");
    return value::to_id(vat);
}

// The rate as cleaned text when it is plain digits with at most one point
// and lies strictly between 5 and 100; none otherwise.
std::optional<std::string> euro_rate(const Json& typed) {
    std::string t;
    for (char c : value::text_or_empty(typed)) {
        if (c == ' ') continue;
        t += c == ',' ? '.' : c;
    }
    int digits = 0, points = 0;
    for (char c : t) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++points;
        else return std::nullopt;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    const double rate = decimal::read(t).value_or(0.0);
    if (!(rate > 5 && rate < 100)) return std::nullopt;
    return t;
}

// Runs of white space of any kind become one blank; the ends go.
std::string collapse_blanks(std::string_view s) {
    return text::trim(text::join(text::words(s), " "));
}

using api::refusal;

// The two texts of a snapshot the list shows: the customer's name and the
// vehicle's plate, "" where the snapshot has none or another shape. Read as
// the parser goes, so no tree is built; a snapshot that is not JSON fails as
// parsing it does, and of a key given twice the last counts, as in a tree.
struct ShownNames {
    std::string customer, plate;
};

class NamesReader {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    ShownNames names;

    bool null() { return other_value(); }
    bool boolean(bool) { return other_value(); }
    bool number_integer(number_integer_t) { return other_value(); }
    bool number_unsigned(number_unsigned_t) { return other_value(); }
    bool number_float(number_float_t, const string_t&) { return other_value(); }
    bool binary(binary_t&) { return other_value(); }
    bool string(string_t& s) {
        if (wanted_) *wanted_ = s;
        return other_value();
    }
    bool start_object(std::size_t) {
        other_value();
        if (depth_ == 0) root_object_ = true;
        if (depth_ == 1) inside_ = member_;
        ++depth_;
        return true;
    }
    bool end_object() {
        if (--depth_ == 1) inside_ = nullptr;
        return true;
    }
    bool start_array(std::size_t) {
        other_value();
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(string_t& k) {
        if (depth_ == 1 && root_object_) {
            member_ = k == "customer" ? &names.customer : k == "vehicle" ? &names.plate : nullptr;
            if (member_) member_->clear();
        } else if (depth_ == 2 && inside_) {
            const bool shown = inside_ == &names.customer ? k == "name" : k == "plate";
            wanted_ = shown ? inside_ : nullptr;
            if (wanted_) wanted_->clear();
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

  private:
    // The value after a wanted key has come, whatever it was.
    bool other_value() {
        wanted_ = nullptr;
        return true;
    }

    int depth_ = 0;
    bool root_object_ = false;
    std::string* member_ = nullptr;  // the root's member whose value comes next
    std::string* inside_ = nullptr;  // the root's member object being read
    std::string* wanted_ = nullptr;  // the text the next value gives
};

ShownNames shown_names(std::string_view snapshot) {
    NamesReader reader;
    if (!snapshot.empty()) Json::sax_parse(snapshot.begin(), snapshot.end(), &reader);
    return std::move(reader.names);
}

bool opening_is_off() {
    const char* off = std::getenv("TEMDIX_NO_OPEN");
    return off && std::string_view(off) == "1";
}

}  // namespace

Answer Api::documents() {
    // Twenty thousand documents: each row goes from the store straight into
    // the answer's text, and no snapshot becomes a tree on the way.
    const auto today = clock::today();
    JsonWriter out = JsonWriter::page_list();
    out.begin_array();
    _db.documents_list([&](const Row& row) {
        static constexpr int ID = 0, TYPE = 1, NUMBER = 2, CUSTOMER_ID = 3, SNAPSHOT = 5,
                             ISSUE = 6, DUE = 7, PAID = 8, CANCELLED = 9, TOTAL = 10,
                             CURRENCY = 11, BILLING = 12;
        const ShownNames names = shown_names(row.is_text(SNAPSHOT) ? row.text(SNAPSHOT) : "");
        const Json kind = row.value(TYPE), issue = row.value(ISSUE), due = row.value(DUE),
                   total = row.value(TOTAL);
        out.begin_object();
        row.write(out.key("id"), ID);
        out.key("type").value(kind);
        row.write(out.key("number"), NUMBER);
        out.key("customer").string(names.customer);
        row.write(out.key("customer_id"), CUSTOMER_ID);
        out.key("what").string(row.is_text(BILLING) ? row.text(BILLING) : "");
        out.key("spz").string(names.plate);
        out.key("issue").string(cz_or_empty(issue));
        out.key("issue_iso").value(issue);
        out.key("due").string(cz_or_empty(due));
        out.key("status").string(
            documents::status(kind, row.value(CANCELLED), row.value(PAID), due, today));
        out.key("total").string(money::format_money(
            total.is_number() ? total.get<std::int64_t>() : 0,
            row.is_text(CURRENCY) ? row.text(CURRENCY) : ""));
        out.end_object();
    });
    return out.end_array().answer();
}

namespace {

// The form of a new document of this kind: today's dates, the series' next
// number, the shop's first account and the page's customer and vehicle.
Json new_form(Database& db, const std::string& kind, const Json& supplier, const Json& customer_id,
              const Json& car_id) {
    const auto today = clock::today();
    const Json& accounts = supplier["accounts"];
    const std::string currency =
        db.get_setting("default_currency") == "EUR" && member(read_modules(db), "eura") == true
            ? "EUR"
            : "CZK";
    Json m = Json::object();
    m["type"] = kind;
    m["number"] = documents::suggest_number(db, kind);
    m["issue"] = api::_cz(clock::iso_date(today));
    m["due"] = kind == "delivery" ? std::string()
                                  : api::_cz(clock::iso_date(documents::due_default(db, today)));
    m["payment"] = "prevod";
    m["account"] = accounts.empty() ? std::string() : text_member(accounts[0], "number");
    m["billing"] = "";
    m["mileage"] = "";
    m["currency"] = currency;
    m["rate"] = "";
    m["note"] = "";
    m["items"] = Json::array();
    m["customer_id"] = customer_id;
    m["car_id"] = car_id;
    m["party"] = nullptr;
    m["vat_payer"] = supplier["vat_payer"];
    return m;
}

// A part of a repair as a form line: a quantity typed with a comma or a
// point is taken as a number, anything else as one piece.
Json part_line(const Json& part) {
    std::string qty = value::text_unless_null(member(part, "qty"));
    for (char& c : qty)
        if (c == ',') c = '.';
    std::string digits = qty;
    if (const auto p = digits.find('.'); p != std::string::npos) digits.erase(p, 1);
    const bool plain =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    const std::string unit = text_member(part, "unit");
    return {{"description", text_member(part, "name")},
            {"quantity", plain ? decimal::read(qty).value_or(1.0) : 1.0},
            {"unit", unit.empty() ? "ks" : unit},
            {"price", ""}};
}

// The form filled from a repair that has no document yet: its vehicle and
// owner, its reading, a billing text and its works and parts as lines. False
// when there is no such repair, and the form stays as it was.
bool fill_from_repair(Database& db, Json& m, std::optional<value::Id> rid) {
    if (!rid) return false;
    const Json repair = db.repair(*rid);
    if (repair.is_null() || !text_member(repair, "doc_ref").empty()) return false;
    const Json car = db.car(int_member(repair, "car_id"));
    m["repair_id"] = repair["id"];
    m["customer_id"] = member(car, "owner_id");
    m["car_id"] = member(car, "id");
    m["mileage"] = member(repair, "km").is_null() ? Json("") : repair["km"];
    const std::string note = text_member(repair, "note");
    std::string billing = text::cut(note.substr(0, note.find('\n')), 200);
    Json items = Json::array();
    std::vector<std::string> names;
    for (const Json& w : repair_list(member(repair, "works"))) {
        const std::string name = value::text_unless_null(w);
        names.push_back(name);
        items.push_back({{"description", name}, {"quantity", 1}, {"unit", "ks"}, {"price", ""}});
    }
    if (text::trim(billing).empty()) billing = text::join(names, ", ");
    for (const Json& part : repair_list(member(repair, "items"))) items.push_back(part_line(part));
    m["billing"] = billing;
    m["items"] = std::move(items);
    return true;
}

// The form filled from a stored document: an edit keeps its id, number and
// dates, a copy gets the series' next number.
void fill_from_document(Database& db, Json& m, const Json& doc, bool edit, const std::string& kind) {
    const Json snapshot = parsed(member(doc, "snapshot"), Json::object());
    const std::string stored_currency = text_member(doc, "currency");
    m["currency"] = stored_currency.empty() ? "CZK" : stored_currency;
    m["rate"] = text_member(doc, "rate");
    if (edit) m["type"] = doc["doc_type"];
    m["billing"] = text_member(doc, "billing_text");
    m["mileage"] = member(doc, "mileage").is_null() ? Json("") : doc["mileage"];
    m["note"] = text_member(doc, "note");
    m["payment"] = text_member(doc, "payment_method");
    const Json& shop = member(snapshot, "supplier");
    if (shop.is_object() && shop.contains("bank_account")) m["account"] = shop["bank_account"];
    m["customer_id"] = doc["customer_id"];
    m["car_id"] = doc["car_id"];
    if (doc["customer_id"].is_null()) {
        Json party = Json::object();
        for (auto key : PARTY_KEYS) party[key] = text_member(member(snapshot, "customer"), key);
        m["party"] = std::move(party);
    }
    Json items = Json::array();
    for (const Json& line : doc["items"])
        items.push_back({{"description", line["description"]},
                         {"quantity", line["quantity"]},
                         {"unit", line["unit"]},
                         {"price", static_cast<double>(int_member(line, "unit_price")) / 100.0},
                         {"vat", line["vat_rate"]}});
    m["items"] = std::move(items);
    if (edit) {
        m["id"] = doc["id"];
        m["number"] = doc["number"];
        m["issue"] = cz_or_empty(doc["issue_date"]);
        m["due"] = cz_or_empty(doc["due_date"]);
    } else {
        m["number"] = documents::suggest_number(db, kind);
    }
}

// The form's customer as the page shows it, with their vehicles to choose
// from; a new document takes the first vehicle when none is chosen, and its
// reading when none is typed.
void add_customer(Database& db, Json& m, value::Id cid, bool edit) {
    const Json customer = db.customer(cid);
    if (customer.is_null()) throw ValueError("Zákazník už neexistuje.");
    std::vector<std::string> place, line;
    for (auto key : {"zip", "city"})
        if (auto t = text_member(customer, key); !t.empty()) place.push_back(t);
    for (const std::string& t : {text_member(customer, "street"), text::join(place, " "),
                                 text_member(customer, "phone")})
        if (!t.empty()) line.push_back(t);
    m["customer"] = {{"id", customer["id"]},
                     {"name", customer["name"]},
                     {"line", text::join(line, ", ")}};
    Json cars = Json::array();
    for (const Json& car : db.customer_cars(cid))
        cars.push_back({{"id", car["id"]},
                        {"name", text::trim(text_member(car, "make") + " " + text_member(car, "model"))},
                        {"spz", car["spz"]},
                        {"km", car["km"]}});
    if (!value::truthy(m["car_id"]) && !cars.empty() && !edit) m["car_id"] = cars[0]["id"];
    if (value::text_or_empty(m["mileage"]).empty() && value::truthy(m["car_id"])) {
        const value::Id chosen = value::to_id(m["car_id"]);
        m["mileage"] = "";
        for (const Json& car : cars)
            if (car["id"] == chosen && !car["km"].is_null()) m["mileage"] = car["km"];
    }
    m["cars"] = std::move(cars);
}

}  // namespace

// A repair that has no document yet wins over an edit or a copy, and an edit
// over a copy.
Json Api::document_form(const Json& doc_type, const Json& did, const Json& copy_of,
                        const Json& customer_id, const Json& car_id, const Json& repair_id) {
    const std::string kind(documents::type_of(value::text_unless_null(doc_type)).kind);
    const Json supplier = documents::supplier(_db);
    Json m = new_form(_db, kind, supplier, customer_id, car_id);
    const bool from_repair = fill_from_repair(_db, m, optional_id(repair_id));
    const auto edit_id = from_repair ? std::nullopt : optional_id(did);
    const auto copy_id = from_repair || edit_id ? std::nullopt : optional_id(copy_of);
    if (edit_id || copy_id) {
        const Json doc = _db.document(edit_id ? *edit_id : *copy_id);
        if (doc.is_null()) throw ValueError(std::string(GONE));
        fill_from_document(_db, m, doc, edit_id.has_value(), kind);
    }
    if (const auto cid = optional_id(m["customer_id"])) add_customer(_db, m, *cid, edit_id.has_value());
    m["accounts"] = supplier["accounts"];
    m["works"] = documents::works(_db);
    return m;
}

namespace {

// A refusal of the document form: the page shows its one sentence beside the
// form and the call still answers, as {ok: false, error}. Every other failure
// fails the call.
class Refusal : public ValueError {
public:
    using ValueError::ValueError;
};

// On a euro document the typed rate as cleaned text; "" on a crown document.
std::string euro_rate_of(const Json& data, std::string_view currency) {
    if (currency != "EUR") return {};
    const auto rate = euro_rate(member(data, "rate"));
    if (!rate) throw Refusal("U dokladu v eurech napište kurz, třeba 25,125 (Kč za 1 €).");
    return *rate;
}

std::string kind_of(const Json& data) {
    for (const auto& t : documents::TYPES)
        if (member(data, "type") == t.kind) return std::string(t.kind);
    return "invoice";
}

std::string taken_refusal(std::string_view number) {
    return "Číslo " + std::string(number) + " už má jiný doklad. Zvolte jiné.";
}

// The typed number cleaned, or the series' next one. It names the PDF file
// within the year of issue, which the file system must take and no other
// document of that year may share.
std::string document_number(Database& db, const Json& data, std::string_view kind,
                            std::string_view issue, std::optional<value::Id> did) {
    std::string number = collapse_blanks(value::text_or_empty(member(data, "number")));
    if (number.empty()) number = documents::suggest_number(db, kind);
    if (text::length(number) > NUMBER_MAX_CHARS)
        throw Refusal("Číslo dokladu může mít nejvýš " + std::to_string(NUMBER_MAX_CHARS) +
                      " znaků.");
    const std::string stem = documents::file_stem(number);
    if (stem.size() > STEM_MAX_BYTES)
        throw Refusal("Číslo dokladu je na název souboru příliš dlouhé, zkraťte ho.");
    if (stem.find_first_not_of("_-") == std::string::npos)
        throw Refusal("Číslo dokladu musí obsahovat písmeno nebo číslici.");
    bool taken = db.number_taken(number, did);
    for (const Json& other :
         db.q("SELECT number FROM documents WHERE substr(issue_date, 1, 4) = ? AND id != ?",
              {year_of(issue), did.value_or(-1)}))
        taken = taken || documents::file_stem(text_member(other, "number")) == stem;
    if (taken) throw Refusal(taken_refusal(number));
    return number;
}

// The lines with a description, in form order.
Json document_lines(const Json& data, bool vat_payer) {
    Json lines = Json::array();
    const Json& items = member(data, "items");
    for (const Json& line : items.is_array() ? items : Json::array()) {
        const std::string description = text::trim(value::text_unless_null(member(line, "description")));
        if (description.empty()) continue;
        const Json& q = member(line, "quantity");
        const bool unset = q.is_null() || (q.is_string() && q.get<std::string>().empty()) ||
                           (q.is_number() && q.get<double>() == 0);
        const std::string unit = text::trim(value::text_unless_null(member(line, "unit")));
        const Json& vat = member(line, "vat");
        const bool no_vat = vat.is_null() || (vat.is_string() && text::trim(vat.get<std::string>()).empty());
        lines.push_back({{"description", description},
                         {"quantity", unset ? 1.0 : documents::to_qty(q)},
                         {"unit", unit.empty() ? "ks" : unit},
                         {"unit_price", documents::to_haler(member(line, "price"))},
                         {"vat_rate", vat_payer && !no_vat ? vat_percent(vat) : 0}});
    }
    if (lines.empty()) throw Refusal("Přidejte aspoň jednu položku.");
    return lines;
}

// The chosen customer as stored, or the typed party.
Json party_of(Database& db, const Json& data, std::optional<value::Id> customer_id) {
    Json party = Json::object();
    if (customer_id) {
        const Json customer = db.customer(*customer_id);
        if (customer.is_null()) throw ValueError("Zákazník už neexistuje.");
        for (auto key : PARTY_KEYS) party[key] = text_member(customer, key);
        return party;
    }
    for (auto key : PARTY_KEYS)
        party[key] = text::trim(value::text_unless_null(member(member(data, "party"), key)));
    if (party["name"] == "") throw Refusal("Vyberte odběratele nebo napište jeho jméno.");
    return party;
}

std::string payment_of(const Json& data) {
    std::string payment = value::text_or_empty(member(data, "payment"));
    if (payment.empty()) payment = "prevod";
    if (std::find(PAYMENTS.begin(), PAYMENTS.end(), payment) == PAYMENTS.end())
        throw Refusal("Zvolte způsob platby: převodem, hotově nebo kartou.");
    return payment;
}

// A reading of zero or below (a typed "-5") is no reading at all.
std::optional<std::int64_t> mileage_of(const Json& data) {
    const double km = documents::to_qty(member(data, "mileage"));
    if (!(km > 0)) return std::nullopt;
    if (!(km < static_cast<double>(value::MAX_KM) + 1)) throw Refusal(value::MILEAGE_REFUSAL);
    const auto whole = static_cast<std::int64_t>(km);
    return whole > 0 ? std::optional(whole) : std::nullopt;
}

// The stored vehicle (car_id not 0) or the typed one, as the snapshot keeps it.
Json vehicle_of(Database& db, const Json& data, value::Id car_id) {
    if (car_id) {
        const Json car = db.car(car_id);
        if (car.is_null()) throw ValueError("Auto už neexistuje.");
        return {{"make", text_member(car, "make")},
                {"model", text_member(car, "model")},
                {"plate", text_member(car, "spz")},
                {"vin", text_member(car, "vin")}};
    }
    if (const Json& typed = member(data, "vehicle_text"); !value::text_or_empty(typed).empty())
        return {{"make", value::text_of(typed)}, {"model", ""}, {"plate", ""}, {"vin", ""}};
    return nullptr;
}

// What the form makes of a document: its header and lines as the store
// takes them, and what the repair mirror needs.
struct Draft {
    Json header = Json::object();
    Json lines;
    std::string kind, number, issue, billing;
    value::Id car_id = 0;  // 0: no stored vehicle
    std::optional<std::int64_t> mileage;
    std::optional<value::Id> form_repair;
};

// The form read and checked in the order its refusals come; stored is the
// edited document as the store holds it (null for a new one).
Draft draft_of(Database& db, const Json& data, std::optional<value::Id> did, const Json& stored) {
    Draft d;
    const std::string currency = member(data, "currency") == "EUR" ? "EUR" : "CZK";
    const std::string rate = euro_rate_of(data, currency);
    d.kind = kind_of(data);
    // The issue date comes before the number: a number names its file
    // within the year of issue.
    d.issue = api::_iso(member(data, "issue")).value_or(clock::iso_date(clock::today()));
    d.number = document_number(db, data, d.kind, d.issue, did);
    std::optional<std::string> due;
    if (d.kind != "delivery") due = api::_iso(member(data, "due"));
    const Json supplier = documents::supplier(db);
    const bool vat_payer = supplier["vat_payer"] == true;
    d.lines = document_lines(data, vat_payer);
    const auto customer_id = optional_id(member(data, "customer_id"));
    const Json party = party_of(db, data, customer_id);
    const std::string payment = payment_of(data);
    d.mileage = mileage_of(data);
    d.car_id = customer_id ? optional_id(member(data, "car_id")).value_or(0) : 0;
    const Json vehicle = vehicle_of(db, data, d.car_id);
    d.form_repair = optional_id(member(data, "repair_id"));

    Json shop = Json::object();
    for (auto key : SUPPLIER_KEYS) shop[key] = supplier[key];
    shop["bank_account"] = value::text_unless_null(member(data, "account"));
    const Json snapshot = {
        {"supplier", shop}, {"customer", party}, {"vehicle", vehicle}, {"vat_payer", vat_payer}};
    d.billing = text::trim(value::text_unless_null(member(data, "billing")));

    Json& h = d.header;
    h["doc_type"] = d.kind;
    h["number"] = d.number;
    h["customer_id"] = customer_id ? Json(*customer_id) : Json();
    h["car_id"] = d.car_id ? Json(d.car_id) : Json();
    h["snapshot"] = stored_json(snapshot);
    h["issue_date"] = d.issue;
    h["due_date"] = due ? Json(*due) : Json();
    h["tax_date"] = d.issue;
    h["payment_method"] = payment;
    h["currency"] = currency;
    h["rate"] = rate;
    h["billing_text"] = d.billing;
    h["mileage"] = d.mileage ? Json(*d.mileage) : Json();
    h["note"] = text::trim(value::text_unless_null(member(data, "note")));
    h["total"] = money::compute_totals(d.lines, vat_payer)["total"];
    h["party_search"] = party["name"];
    h["paid_date"] = did ? member(stored, "paid_date") : Json();
    return d;
}

value::Id store_header(Database& db, const Draft& d, std::optional<value::Id> did) {
    try {
        return db.save_document(d.header, d.lines, did);
    } catch (const DbError& e) {
        // The number is checked within this very write; should the store
        // still find it taken, the user hears it as that check says it.
        if (e.code() == SQLITE_CONSTRAINT_UNIQUE) throw Refusal(taken_refusal(d.number));
        throw;
    }
}

// The vehicle's repair-history row mirroring the document: the one an edited
// document already has, else a free hand-entered row of this very vehicle
// the form came from, else a new one; and the vehicle's odometer.
void mirror_repair(Database& db, const Draft& d, value::Id id, bool edit) {
    if (!d.car_id || d.kind == "quote") return;
    std::optional<value::Id> row;
    if (edit) {
        const Json own = member(db.one("SELECT repair_id FROM documents WHERE id = ?", {id}), "repair_id");
        if (own.is_number()) row = own.get<value::Id>();
    } else if (d.form_repair) {
        const Json r = db.repair(*d.form_repair);
        if (!r.is_null() && int_member(r, "car_id") == d.car_id && text_member(r, "doc_ref").empty())
            row = d.form_repair;
    }
    std::vector<std::string> names;
    for (const Json& line : d.lines) names.push_back(line["description"]);
    const auto floor_units = static_cast<std::int64_t>(
        std::floor(static_cast<double>(d.header["total"].get<std::int64_t>()) / 100.0));
    const value::Id rid = db.upsert_repair_for_doc(
        row, d.car_id, d.issue, d.mileage, d.billing.empty() ? names.front() : d.billing,
        text::cut(text::join(names, ", "), 300), d.number, floor_units);
    db.document_update(id, {{"repair_id", rid}});
    if (d.mileage) db.bump_car_km(d.car_id, d.mileage);
}

}  // namespace

Json Api::save_document(const Json& data_arg, const Json& did_arg) {
    const Json data = data_arg.is_object() ? data_arg : Json::object();
    const auto did = optional_id(did_arg);

    // The whole document is one write, from reading the edited one to its
    // history entry: a number is checked (or chosen) and taken with no other
    // save in between, also one of another program on the same file; what an
    // edit carries over (its paid date) is what the store holds at that
    // moment; the customer and vehicle it names stay until its repair row
    // holds the vehicle against a delete; and a save cut short leaves either
    // all of it or nothing.
    struct Stored {
        value::Id id = 0;
        std::string number;
    };
    Stored saved;
    try {
        saved = _db.transaction([&] {
            const Json stored = did ? _db.document(*did) : Json();
            if (did && stored.is_null()) throw ValueError(std::string(GONE));
            const Draft d = draft_of(_db, data, did, stored);
            const value::Id id = store_header(_db, d, did);
            mirror_repair(_db, d, id, did.has_value());
            documents::add_history(_db, id, did ? "Upraveno" : "Vystaveno");
            return Stored{id, d.number};
        });
    } catch (const Refusal& r) {
        return refusal(r.what());
    }
    Json answer{{"ok", true}, {"id", saved.id}, {"number", saved.number}};
    // The document is stored: a file that cannot be made must not make the
    // user save it again under the next number.
    const std::string unfinished = "Doklad je uložen, ale nepodařilo se ho dokončit: ";
    try {
        documents::render(_db, saved.id);
    } catch (const ValueError& e) {
        answer["warning"] = unfinished + e.what();
    } catch (const std::exception& e) {
        log::error("PDF dokladu " + saved.number + " se nepodařilo vytvořit", e);
        answer["warning"] = unfinished + "PDF se nepodařilo vytvořit.";
    }
    return answer;
}

Json Api::document(Id did) {
    const Json doc = _db.document(did);
    if (doc.is_null()) return nullptr;
    const Json snapshot = parsed(member(doc, "snapshot"), Json::object());
    const fs::path pdf = documents::pdf_path(doc);
    // A file missing, or left behind by a change whose drawing never came (the
    // program killed in between, a restored store), is drawn from the store.
    if (!documents::file_is_current(doc, pdf)) documents::render(_db, did);
    const auto today = clock::today();

    Json left = nullptr;
    if (const auto due = clock::parse_iso_date(text_member(doc, "due_date")))
        left = (std::chrono::sys_days(*due) - std::chrono::sys_days(today)).count();

    const Json& vehicle = member(snapshot, "vehicle");
    std::vector<std::string> car;
    for (auto key : {"make", "model"})
        if (auto t = text_member(vehicle, key); !t.empty()) car.push_back(t);

    Json history = Json::array();
    for (const Json& entry : parsed(member(doc, "history"), Json::array())) {
        const std::string at = text_member(entry, "at");
        history.push_back({{"text", entry["text"]},
                           {"at", api::_cz(at.substr(0, 10)) + " v " + at.substr(11, 5)}});
    }

    Json d = Json::object();
    d["id"] = doc["id"];
    d["type"] = doc["doc_type"];
    d["number"] = doc["number"];
    d["title"] = documents::type_of(text_member(doc, "doc_type")).title;
    d["customer"] = text_member(member(snapshot, "customer"), "name");
    d["customer_id"] = doc["customer_id"];
    d["car_id"] = doc["car_id"];
    d["car"] = text::join(car, " ");
    d["issue"] = cz_or_empty(doc["issue_date"]);
    d["due"] = cz_or_empty(doc["due_date"]);
    d["left"] = left;
    d["paid"] = cz_or_empty(doc["paid_date"]);
    d["status"] = documents::status(doc, today);
    d["total"] = money::format_money(int_member(doc, "total"), text_member(doc, "currency"));
    d["preview"] = documents::preview_png(pdf);
    d["history"] = std::move(history);
    return d;
}

namespace {

// A state and its history entry are one write, so that a program closed
// between the two keeps neither without the other; the file is drawn after
// the commit, and one left undrawn is drawn when the document is next shown.
bool change_state(Database& db, value::Id did, const Json& fields, std::string_view entry) {
    db.transaction([&] {
        db.document_update(did, fields);
        documents::add_history(db, did, entry);
    });
    documents::render(db, did);
    return true;
}

}  // namespace

bool Api::mark_paid(Id did, bool paid) {
    return change_state(_db, did,
                        {{"paid_date", paid ? Json(clock::iso_date(clock::today())) : Json()}},
                        paid ? "Zaplaceno" : "Vráceno na nezaplacené");
}

bool Api::cancel_document(Id did, bool on) {
    return change_state(_db, did, {{"cancelled", on ? 1 : 0}}, on ? "Stornováno" : "Storno zrušeno");
}

std::string Api::print_document(Id did) {
    if (_db.document(did).is_null()) throw ValueError(std::string(GONE));
    const fs::path pdf = documents::render(_db, did);
    documents::add_history(_db, did, "Otevřeno k tisku");
    if (!opening_is_off()) platform::open_path(pdf);
    return pdf.string();
}

// ---- registration ----

void register_document_methods(bridge::Registry<Api>& r) {
    r.add("save_document_pdf", &Api::save_document_pdf, {"did"});
    r.add("eur_rate", &Api::eur_rate, {});
    r.add("documents", &Api::documents, {});
    r.add("document_form", &Api::document_form,
          {{"doc_type", "invoice"}, {"did", nullptr}, {"copy_of", nullptr},
           {"customer_id", nullptr}, {"car_id", nullptr}, {"repair_id", nullptr}});
    r.add("save_document", &Api::save_document, {{"data", nullptr}, {"did", nullptr}});
    r.add("document", &Api::document, {"did"});
    r.add("mark_paid", &Api::mark_paid, {"did", {"paid", true}});
    r.add("cancel_document", &Api::cancel_document, {"did", {"on", true}});
    r.add("print_document", &Api::print_document, {"did"});
}

}  // namespace temdix
