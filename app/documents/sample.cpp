/*
 * Builds a sample document for one kind and renders it for the look designer. The record combines
 * the shop's stored supplier data with a fixed customer, vehicle and four lines. render_sample
 * writes that record to one PDF per kind in the data folder and answers a PNG of it. It holds that
 * file's lock from file_lock while writing and reading. file_lock keeps one mutex per normalized
 * path in a static map that only grows, guarded by a second static mutex.
 */
#include "app/documents/sample.hpp"

#include <chrono>
#include <map>

#include "app/core/clock.hpp"
#include "app/core/files.hpp"
#include "app/documents/documents.hpp"
#include "app/core/money.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/store/paths.hpp"

namespace temdix::documents {

namespace fs = std::filesystem;

namespace {

const Json& sample_lines() {
    // Parsed once on first call as a function-local static; callers copy it, so computing totals
    // never alters the shared lines.
    static const Json lines = Json::parse(R"([
        {"description": "Rozvodová sada", "quantity": 1, "unit": "ks", "unit_price": 345000, "vat_rate": 21},
        {"description": "Vodní pumpa", "quantity": 1, "unit": "ks", "unit_price": 129000, "vat_rate": 21},
        {"description": "Chladicí kapalina G13", "quantity": 4, "unit": "l", "unit_price": 14000, "vat_rate": 21},
        {"description": "Práce mechanika", "quantity": 3.5, "unit": "h", "unit_price": 99000, "vat_rate": 21}
    ])");
    return lines;
}

}  // namespace

Json sample_document(Database& db, std::string_view doc_type) {
    // type_of runs first, so an unknown kind fails before the database or clock is read.
    const DocType& type = type_of(doc_type);
    const Json supplier = documents::supplier(db);
    Json lines = sample_lines();
    const auto today = clock::today();

    Json shop = Json::object();
    // Every supplier field is copied except two: vat_payer moves to the top of the snapshot, and
    // accounts collapse into the single bank_account below.
    for (const auto& [key, v] : supplier.items())
        if (key != "accounts" && key != "vat_payer") shop[key] = v;
    const Json& accounts = supplier["accounts"];
    // No accounts, or a first account without a number, gives an empty bank account; only the
    // first account is ever shown.
    shop["bank_account"] = accounts.empty() || !accounts[0].contains("number")
                               ? Json("")
                               : accounts[0]["number"];
    const Json snapshot = {
        {"supplier", shop},
        {"customer",
         {{"name", "Stavby Horák s.r.o."}, {"street", "Lipová 1284/7"}, {"zip", "612 00"},
          {"city", "Brno"}, {"ico", "27184562"}, {"dic", "CZ27184562"}}},
        {"vehicle",
         {{"make", "Ford"}, {"model", "Transit Custom"}, {"plate", "6B8 4213"},
          {"vin", "WF0YXXTTGYKJ41873"}}},
        {"vat_payer", supplier["vat_payer"]}};

    const int year = static_cast<int>(today.year());
    // A stored per-kind label wins; an empty one falls back to pdfdoc's billing label for the
    // kind, and to "" when pdfdoc has none.
    std::string label = db.get_setting("billing_label_" + std::string(type.kind));
    if (label.empty()) label = std::string(pdfdoc::label(pdfdoc::BILLING, type.kind).value_or(""));
    const std::string issue = clock::iso_date(today);

    Json doc = Json::object();
    doc["doc_type"] = type.kind;
    // The year comes from today, so a prefix "X" issued in 2026 gives "X 2026/0147".
    doc["number"] = std::string(type.prefix) + " " + std::to_string(year) + "/0147";
    doc["snapshot"] = snapshot;
    // Totals must be computed before the next line moves lines into items; reversing the two would
    // total a moved-from value.
    doc["totals"] = money::compute_totals(lines, supplier["vat_payer"] == true);
    doc["items"] = std::move(lines);
    doc["issue_date"] = issue;
    doc["tax_date"] = issue;
    // Adding days through sys_days lets the due date roll over month and year ends correctly.
    doc["due_date"] = clock::iso_date(std::chrono::year_month_day{std::chrono::sys_days(today) + std::chrono::days(14)});
    doc["payment_method"] = "prevod";
    doc["currency"] = "CZK";
    doc["billing_text"] = "Výměna rozvodů a vodní pumpy";
    doc["mileage"] = 214800;
    doc["note"] = "";
    doc["paid_date"] = nullptr;
    doc["cancelled"] = false;
    // The path is set whether or not a logo exists there; render_sample checks it.
    doc["logo_path"] = (paths::data_dir() / "logo.png").string();
    doc["billing_label"] = label;
    return doc;
}

std::string render_sample(Database& db, std::string_view doc_type, const Json& style) {
    const Json doc = sample_document(db, doc_type);
    // Documents leave out a logo that cannot be read; the preview says so.
    pdfdoc::check_logo(doc.at("logo_path").get<std::string>());
    const fs::path target = paths::data_dir() / ("vzhled-nahled-" + std::string(doc_type) + ".pdf");
    // Held across both rendering and reading the PNG, so another preview of the same kind cannot
    // overwrite the file between the two steps.
    std::lock_guard lock(file_lock(target));
    pdfdoc::render(doc, target, style, files::Readers::Owner);
    return preview_png(target, 1100);
}

std::mutex& file_lock(const fs::path& file) {
    static std::mutex guard;
    static std::map<std::string, std::mutex> locks;
    std::lock_guard lock(guard);
    // Map nodes are never erased, so the returned reference stays valid after guard is released.
    // Normalizing makes "a/./b" and "a/b" share one lock.
    return locks[file.lexically_normal().string()];
}

}  // namespace temdix::documents
