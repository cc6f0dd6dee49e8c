// Documents in the store: a header row with its lines, the numbering's
// questions about numbers in use, chosen header changes, the repair-history row
// that mirrors a document, and the home board's invoice overview.

#include <chrono>
#include <cmath>
#include <limits>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/values.hpp"
#include "app/core/money.hpp"

namespace temdix {
namespace {

// The header columns a caller may set one by one. The statement is built from
// these names, never from the caller's text.
constexpr std::array<std::string_view, 3> LATER_COLUMNS{"cancelled", "history", "repair_id"};

std::optional<std::string_view> known_column(std::string_view name) {
    for (auto c : Database::DOC_FIELDS)
        if (c == name) return c;
    for (auto c : LATER_COLUMNS)
        if (c == name) return c;
    return std::nullopt;
}

Json value_of(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

Json line_value(const Json& line, std::string_view key) {
    const auto it = line.find(key);
    if (it == line.end())
        throw ValueError("Položce dokladu chybí údaj „" + std::string(key) + "“.");
    return *it;
}

Json optional_id(std::optional<std::int64_t> v) {
    return v ? Json(*v) : Json(nullptr);
}

bool starts_with(const Json& text, std::string_view prefix) {
    return text.is_string() && text.get_ref<const std::string&>().starts_with(prefix);
}

// A document's version: the time of its last change in seconds since 1970,
// never going back nor repeating, even for two changes in one second or a
// clock set back; its PDF file carries the version it was drawn from.
constexpr std::string_view NEXT_VERSION = "changed = MAX(?, changed + 1)";

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool empty_text(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

namespace {
constexpr std::string_view DOCUMENTS_LIST =
    "SELECT id, doc_type, number, customer_id, car_id, snapshot, issue_date, due_date, "
    "paid_date, cancelled, total, currency, billing_text, payment_method "
    "FROM documents ORDER BY issue_date DESC, id DESC";
}  // namespace

Json Database::documents_list() { return q(DOCUMENTS_LIST); }

void Database::documents_list(const std::function<void(const Row& document)>& fn) {
    each(DOCUMENTS_LIST, {}, fn);
}

Json Database::document(std::int64_t did) {
    Json doc = one("SELECT * FROM documents WHERE id = ?", {did});
    if (doc.is_null()) return doc;
    doc["items"] = q("SELECT * FROM document_items WHERE document_id = ? ORDER BY position", {did});
    return doc;
}

std::vector<std::string> Database::numbers_like(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r :
         q("SELECT number FROM documents WHERE number LIKE ?", {std::string(prefix) + "%"}))
        out.push_back(r["number"].is_string() ? r["number"].get<std::string>()
                                              : stored_json(r["number"]));
    return out;
}

bool Database::number_taken(std::string_view number, std::optional<std::int64_t> exclude) {
    return !one("SELECT id FROM documents WHERE number = ? AND id != COALESCE(?, -1)",
                {std::string(number), optional_id(exclude)})
                .is_null();
}

std::int64_t Database::save_document(const Json& data, const Json& items,
                                     std::optional<std::int64_t> did) {
    if (!data.is_object()) throw ValueError("Údaje dokladu chybí.");
    if (!items.is_array() && !items.is_null()) throw ValueError("Položky dokladu musí být seznam.");
    Params header;
    std::string sets, names, marks;
    for (auto field : DOC_FIELDS) {
        header.push_back(value_of(data, field));
        const std::string sep = sets.empty() ? "" : ", ";
        sets += sep + std::string(field) + " = ?";
        names += sep + std::string(field);
        marks += sep + "?";
    }
    // Every line is read before anything is written, so a line that lacks a
    // value refuses the whole save.
    std::vector<Params> lines;
    if (items.is_array()) {
        for (const auto& line : items) {
            if (!line.is_object()) throw ValueError("Položka dokladu musí být objekt.");
            const auto rate = line.find("vat_rate");
            lines.push_back({line_value(line, "description"), line_value(line, "quantity"),
                             line_value(line, "unit"), line_value(line, "unit_price"),
                             rate == line.end() ? Json(0) : *rate});
        }
    }
    return transaction([&] {
        std::int64_t id = 0;
        if (did && *did != 0) {
            id = *did;
            Params args = header;
            args.push_back(now_seconds());
            args.push_back(id);
            run("UPDATE documents SET " + sets + ", " + std::string(NEXT_VERSION) + " WHERE id = ?",
                args);
            run("DELETE FROM document_items WHERE document_id = ?", {id});
        } else {
            Params args = header;
            const auto h = data.find("history");
            if (h == data.end())
                args.push_back("[]");
            else if (h->is_array() || h->is_object())
                args.push_back(stored_json(*h));
            else
                args.push_back(*h);
            args.push_back(db::now_iso());
            args.push_back(now_seconds());
            id = run("INSERT INTO documents(" + names + ", history, created_at, changed) VALUES(" +
                         marks + ", ?, ?, ?)",
                     args);
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Params args{id, static_cast<std::int64_t>(i)};
            args.insert(args.end(), lines[i].begin(), lines[i].end());
            run("INSERT INTO document_items(document_id, position, description, quantity, unit, "
                "unit_price, vat_rate) VALUES(?, ?, ?, ?, ?, ?, ?)",
                args);
        }
        return id;
    });
}

void Database::document_update(std::int64_t did, const Json& fields) {
    if (!fields.is_object() || fields.empty())
        throw ValueError("Není zadáno, co se má na dokladu změnit.");
    std::string sets;
    Params values;
    bool drawn = false;
    for (const auto& [name, v] : fields.items()) {
        const auto column = known_column(name);
        if (!column) throw ValueError("Doklad nemá údaj „" + name.substr(0, 40) + "“.");
        sets += (sets.empty() ? "" : ", ") + std::string(*column) + " = ?";
        values.push_back(v);
        // The history and the repair row it mirrors to are not on the file.
        drawn = drawn || (*column != "history" && *column != "repair_id");
    }
    if (drawn) {
        sets += ", " + std::string(NEXT_VERSION);
        values.push_back(now_seconds());
    }
    values.push_back(did);
    run("UPDATE documents SET " + sets + " WHERE id = ?", values);
}

std::int64_t Database::upsert_repair_for_doc(std::optional<std::int64_t> repair_id,
                                             std::int64_t car_id, std::string_view day,
                                             std::optional<std::int64_t> km, std::string_view title,
                                             std::string_view parts, std::string_view doc_ref,
                                             std::optional<std::int64_t> price) {
    if (km && !value::is_mileage(*km)) throw ValueError(value::MILEAGE_REFUSAL);
    const Params values{car_id,
                        std::string(day),
                        optional_id(km),
                        std::string(title),
                        std::string(parts),
                        std::string(doc_ref),
                        optional_id(price)};
    // The row found must still be there when it is updated: a delete in
    // between would leave the document pointing at nothing.
    std::lock_guard g(lock());
    if (repair_id && *repair_id != 0 &&
        !one("SELECT id FROM repairs WHERE id = ?", {*repair_id}).is_null()) {
        Params args = values;
        args.push_back(*repair_id);
        run("UPDATE repairs SET car_id = ?, day = ?, km = ?, title = ?, parts = ?, doc_ref = ?, "
            "price = ? WHERE id = ?",
            args);
        return *repair_id;
    }
    Params args = values;
    args.push_back(db::now_iso());
    return run(
        "INSERT INTO repairs(car_id, day, km, title, parts, doc_ref, price, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        args);
}

Json Database::invoices_overview(std::string_view month_prefix, std::string_view today) {
    // Only unpaid invoices and those of the month count; a shop's paid
    // history is most of its invoices and is left in the store.
    const std::string prefix(month_prefix);
    const auto n = static_cast<std::int64_t>(prefix.size());
    std::lock_guard g(lock());
    const Json rows =
        q("SELECT total, currency, rate, issue_date, due_date, paid_date FROM documents "
          "WHERE doc_type = 'invoice' AND cancelled = 0 AND (paid_date IS NULL OR paid_date = '' "
          "OR substr(issue_date, 1, ?) = ? OR substr(paid_date, 1, ?) = ?)",
          {n, prefix, n, prefix});
    const bool any = !rows.empty() ||
                     !one("SELECT 1 FROM documents WHERE doc_type = 'invoice' AND cancelled = 0 "
                          "LIMIT 1")
                          .is_null();
    // Each invoice is converted and rounded by itself; the sums add whole
    // haléř in 128 bits and refuse a figure that does not fit the page's
    // integers.
    __int128 unpaid_sum = 0, month_sum = 0, month_paid = 0;
    std::int64_t unpaid_n = 0, overdue_n = 0;
    for (const auto& r : rows) {
        const Json& stored = r["total"];
        if (!stored.is_number_integer())
            throw ValueError("Uložená částka dokladu není celé číslo haléřů.");
        std::int64_t total = stored.get<std::int64_t>();
        const Json& rate = r["rate"];
        if (r["currency"] == "EUR" && rate.is_string() &&
            !rate.get_ref<const std::string&>().empty())
            total = money::to_czk(total, "EUR", rate.get<std::string>());
        if (empty_text(r["paid_date"])) {
            unpaid_sum += total;
            ++unpaid_n;
            const Json& due = r["due_date"];
            if (!empty_text(due) && due.is_string() && due.get<std::string>() < today) ++overdue_n;
        }
        if (starts_with(r["issue_date"], month_prefix)) month_sum += total;
        if (starts_with(r["paid_date"], month_prefix)) month_paid += total;
    }
    auto narrow = [](__int128 v) {
        if (v > std::numeric_limits<std::int64_t>::max() ||
            v < std::numeric_limits<std::int64_t>::min())
            throw ValueError("Součet faktur je mimo rozsah, se kterým přehled umí počítat.");
        return static_cast<std::int64_t>(v);
    };
    return Json{{"any", any},           {"unpaid_sum", narrow(unpaid_sum)},
                {"unpaid_n", unpaid_n},           {"overdue_n", overdue_n},
                {"month_sum", narrow(month_sum)}, {"month_paid", narrow(month_paid)}};
}

}  // namespace temdix
