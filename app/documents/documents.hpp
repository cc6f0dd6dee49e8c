#pragma once
// The stateless core of the shop's documents: the three kinds with their
// number prefixes, the shop as supplier, the work catalogue, the next number of
// a series, the status of a stored document and the readers of typed amounts
// and quantities. Everything is read afresh from the store on each call.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/db.hpp"
#include "app/core/json.hpp"

namespace temdix::documents {

struct DocType {
    std::string_view kind;
    std::string_view prefix;
    std::string_view title;
};

// The kinds in the order the pages list them.
inline constexpr std::array<DocType, 3> TYPES{{{"invoice", "F", "Faktura"},
                                               {"delivery", "DL", "Dodací list"},
                                               {"quote", "CN", "Cenová nabídka"}}};

// The entry of kind; an unknown kind is refused with a ValueError.
const DocType& type_of(std::string_view kind);

struct Work {
    std::string_view name;
    std::string_view unit;
};

// The work catalogue while the shop has not written its own.
inline constexpr std::array<Work, 11> DEFAULT_WORKS{{{"Výměna oleje a filtrů", "ks"},
                                                     {"Přední brzdy", "ks"},
                                                     {"Zadní brzdy", "ks"},
                                                     {"Rozvody", "ks"},
                                                     {"Spojka", "ks"},
                                                     {"Diagnostika", "ks"},
                                                     {"Pneuservis", "ks"},
                                                     {"Klimatizace", "ks"},
                                                     {"Geometrie", "ks"},
                                                     {"Příprava na STK", "ks"},
                                                     {"Práce mechanika", "h"}}};

// The shop as the supplier of its documents: company_name, street, zip, city,
// ico, dic, phone, email, web, registry_note, accounts (parsed bank_accounts)
// and vat_payer. Stored bank accounts that are not JSON are refused; JSON that
// is no list counts as none, with a WARNING in the log.
Json supplier(Database& db);

// [[name, unit], ...]: the stored work_catalog as written, or DEFAULT_WORKS
// while it is empty or holds JSON that is no list (then with a WARNING in the
// log). A stored text that is not JSON is refused.
Json works(Database& db);

// The number the next document of the kind would get in day's year (today
// when none): "F 2026/0148". A jump-ahead number of the same series stored in
// doc_next_<kind> wins while it is ahead. Reserves nothing.
std::string suggest_number(Database& db, std::string_view doc_type,
                           std::optional<std::chrono::year_month_day> day = std::nullopt);

// "cancelled", "quote", "paid", "overdue" or "unpaid", derived from cancelled,
// doc_type, paid_date and due_date; an invoice is overdue from the day after
// its due date.
std::string status(const Json& doc,
                   std::optional<std::chrono::year_month_day> today = std::nullopt);
// The same from the stored values themselves.
std::string status(const Json& doc_type, const Json& cancelled, const Json& paid_date,
                   const Json& due_date,
                   std::optional<std::chrono::year_month_day> today = std::nullopt);

// A typed amount ("1 290,00 Kč", 12.5) in haléř, ties to even; 0 for what is
// not a number. An amount beyond any real document is refused.
std::int64_t to_haler(const Json& value);

// A typed quantity ("3,5"); 0.0 for what is not a number. A quantity too large
// to be a number at all is refused.
double to_qty(const Json& value);

// ---- document files and history ----

// The file name (without ".pdf") of a document number: every run of
// characters that are neither letters or digits of any script, "_" nor "-"
// becomes one "_", and "_" at either end goes. Two numbers with the same
// stem share one file.
std::string file_stem(std::string_view number);

// Where the document's PDF lives: <documents>/Doklady/<year of issue>/<stem>.pdf.
// The issue date is checked first ("Doklad <number> nemá platné datum."),
// then the year folder is created.
std::filesystem::path pdf_path(const Json& doc);

// Writes the stored document's PDF file from the store, in the look of its
// kind, and answers its path. Writes nothing to the store. Refuses, before
// any folder or file is touched, a document that is gone, a damaged
// snapshot, a date the file shows that is no date and an unknown payment
// code; the earlier file then stays as it was. Renders of one document take
// turns and each reads the document in its turn, so the file left is always
// one of its newest state; the file's modification time is the version of
// the document it shows. Never called while holding the store's lock.
std::filesystem::path render(Database& db, std::int64_t did);

// Whether the file at pdf was drawn from the stored document doc as it
// stands (see render); false when there is no file.
bool file_is_current(const Json& doc, const std::filesystem::path& pdf);

// For checks of what waits on a drawing: called by every render in its turn,
// after reading the store and before drawing. None to remove it.
void on_drawing(std::function<void(std::int64_t did)> hook);
// The documents whose render turn is held or waited for, each with the
// number of renders holding or waiting.
std::map<std::int64_t, int> render_turns();

// The first page of a PDF file as a PNG data URL, width_px wide.
std::string preview_png(const std::filesystem::path& pdf, int width_px = 900);

// Appends {"at": now, "text": text} to the document's history, read and
// written in one transaction so that appends at once all stay.
void add_history(Database& db, std::int64_t did, std::string_view text);

// The issue day plus the due_days setting (14 when unset or empty).
std::chrono::year_month_day due_default(Database& db, std::chrono::year_month_day issue);

// The full style documents of the kind are rendered in: delivery notes and
// quotes follow the invoice look while their doc_same_ setting is "1".
Json get_style(Database& db, std::string_view doc_type);

// The look stored for exactly this kind, completed with the defaults. A
// stored look that does not read or would not render (an old or restored
// store) counts as none, with a warning in the log, so that documents keep
// getting their files.
Json stored_style(Database& db, std::string_view kind);

}  // namespace temdix::documents
