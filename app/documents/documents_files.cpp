// A stored document's PDF file, its preview, its history and the look it is
// rendered in.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "app/core/clock.hpp"
#include "app/core/codec.hpp"
#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/documents/documents.hpp"
#include "app/core/money.hpp"
#include "app/pdf/layout.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/photos/image.hpp"
#include "app/store/paths.hpp"

namespace temdix::documents {

namespace fs = std::filesystem;

namespace {

std::string text_of(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? std::string() : value::text_unless_null(*it);
}

void check_date(const Json& doc, std::string_view key, bool required) {
    const Json v = doc.contains(key) ? doc[std::string(key)] : Json();
    if (!required && (v.is_null() || v == "")) return;
    if (!v.is_string() || !clock::parse_iso_date(v.get<std::string>()))
        throw ValueError("Doklad " + text_of(doc, "number") + " nemá platné datum.");
}

}  // namespace

std::string file_stem(std::string_view number) {
    std::string out;
    bool run = false;
    const auto* s = reinterpret_cast<const uint8_t*>(number.data());
    const auto n = static_cast<int32_t>(number.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c >= 0 && (u_isalnum(c) || c == '_' || c == '-')) {
            if (run) out += '_';
            run = false;
            out.append(number.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            run = true;
        }
    }
    if (run) out += '_';
    const std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

fs::path pdf_path(const Json& doc) {
    check_date(doc, "issue_date", true);
    const std::string issue = doc.at("issue_date").get<std::string>();
    const fs::path folder = paths::output_dir() / "Doklady" / issue.substr(0, 4);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw ValueError("PDF se nepodařilo uložit do " + folder.string() + ".");
    return folder / (file_stem(text_of(doc, "number")) + ".pdf");
}

namespace {

// One turn at a time for the renders of each document. A document has an
// entry only while a render holds or waits for its turn, so the map stays as
// small as the number of documents being drawn at this moment.
struct Turn {
    std::mutex drawing;
    int renders = 0;  // holding or waiting; counted under Turns::guard
};

struct Turns {
    std::mutex guard;
    std::map<std::int64_t, Turn> held;  // a node stays put while others come and go
    std::function<void(std::int64_t)> on_drawing;
};

Turns& turns() {
    static Turns t;
    return t;
}

// The render's turn of one document, from waiting for it to giving it up.
class DocumentTurn {
public:
    explicit DocumentTurn(std::int64_t did) : did_(did) {
        Turns& t = turns();
        {
            std::lock_guard lock(t.guard);
            turn_ = &t.held[did];
            ++turn_->renders;
        }
        turn_->drawing.lock();
    }
    ~DocumentTurn() {
        turn_->drawing.unlock();
        Turns& t = turns();
        std::lock_guard lock(t.guard);
        if (--turn_->renders == 0) t.held.erase(did_);
    }
    DocumentTurn(const DocumentTurn&) = delete;
    DocumentTurn& operator=(const DocumentTurn&) = delete;

private:
    std::int64_t did_;
    Turn* turn_ = nullptr;
};

std::int64_t version_of(const Json& doc) {
    const auto it = doc.find("changed");
    return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The file's modification time as whole seconds since 1970, or none.
std::optional<std::int64_t> file_seconds(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time))
        .time_since_epoch()
        .count();
}

}  // namespace

// A file shows its document as it stands when it carries the document's
// version as its modification time: render sets it, from the very row it
// drew. Comparing the file's own write time with the time of the change
// instead would fail within one second (a file drawn at 14:05:09.2 for the
// old state, the change stored at 14:05:09.6) and with a clock set back; an
// equal version says exactly "drawn from this state". Anything else that
// wrote the file (a copy over it, an older program, a restored store whose
// versions differ) makes it stale, and it is drawn once more. A version of 0
// is a document the store has not versioned yet: its file counts as it is.
bool file_is_current(const Json& doc, const fs::path& pdf) {
    const auto seconds = file_seconds(pdf);
    if (!seconds) return false;
    const std::int64_t version = version_of(doc);
    return version == 0 || *seconds == version;
}

void on_drawing(std::function<void(std::int64_t did)> hook) {
    Turns& t = turns();
    std::lock_guard lock(t.guard);
    t.on_drawing = std::move(hook);
}

std::map<std::int64_t, int> render_turns() {
    Turns& t = turns();
    std::lock_guard lock(t.guard);
    std::map<std::int64_t, int> out;
    for (const auto& [did, turn] : t.held) out[did] = turn.renders;
    return out;
}

fs::path render(Database& db, std::int64_t did) {
    // Renders of one document take turns, and each reads the document in its
    // turn: two renders started by changes at the same moment (a cancel and
    // a paid mark) would otherwise finish in either order, and the file kept
    // could show the older state. The turn is waited for before the store's
    // lock is taken, so a second render of a document being drawn keeps no
    // other call waiting; in return no caller may hold the store's lock (be
    // inside a transaction) while it renders, except where no other thread
    // can render the same document (the demo seeding, before any page call).
    const DocumentTurn turn(did);
    std::unique_lock store(db.lock());
    const Json stored = db.document(did);
    if (stored.is_null()) throw ValueError("Doklad už neexistuje.");
    const std::string number = text_of(stored, "number");
    Json snapshot;
    try {
        snapshot = parse_json_text(text_of(stored, "snapshot"));
    } catch (const Json::parse_error&) {
    }
    if (!snapshot.is_object() || !snapshot.contains("supplier") || !snapshot.contains("customer") ||
        !snapshot["supplier"].is_object() || !snapshot["customer"].is_object())
        throw ValueError("Doklad " + number + " má poškozená uložená data.");
    const bool vat_payer = snapshot.contains("vat_payer") && value::truthy(snapshot["vat_payer"]);
    snapshot["vat_payer"] = vat_payer;

    const std::string kind = text_of(stored, "doc_type");
    check_date(stored, "issue_date", true);
    if (kind == "invoice" && vat_payer) check_date(stored, "tax_date", true);
    if (kind != "delivery") check_date(stored, "due_date", false);
    if (kind != "quote") check_date(stored, "paid_date", false);
    const std::string method = text_of(stored, "payment_method");
    if (!pdfdoc::label(pdfdoc::PAYMENT_LABELS, method))
        throw ValueError("Doklad " + number + " má neznámý způsob platby „" + method + "“.");

    Json items = Json::array();
    for (const Json& line : stored.at("items"))
        items.push_back({{"description", line.at("description")},
                         {"quantity", line.at("quantity")},
                         {"unit", line.at("unit")},
                         {"unit_price", line.at("unit_price")},
                         {"vat_rate", line.at("vat_rate")}});
    Json doc = stored;
    doc["snapshot"] = snapshot;
    doc["items"] = items;
    doc["totals"] = money::compute_totals(items, vat_payer);
    doc["logo_path"] = (paths::data_dir() / "logo.png").string();
    doc["cancelled"] = value::truthy(stored.at("cancelled"));
    std::string billing = db.get_setting("billing_label_" + kind);
    if (billing.empty()) billing = std::string(pdfdoc::label(pdfdoc::BILLING, kind).value_or(""));
    doc["billing_label"] = billing;

    const Json style = get_style(db, kind);
    store.unlock();
    std::function<void(std::int64_t)> hook;
    {
        std::lock_guard lock(turns().guard);
        hook = turns().on_drawing;
    }
    if (hook) hook(did);
    const fs::path target = pdf_path(stored);
    const fs::path written = pdfdoc::render(doc, target, style);
    if (const std::int64_t version = version_of(stored); version != 0) {
        std::error_code ec;
        fs::last_write_time(written,
                            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                std::chrono::seconds(version))),
                            ec);
        // Not fatal: the file is whole and right, only drawn again when shown.
        if (ec) log::warning("PDF " + written.string() + " nemá čas své verze: " + ec.message());
    }
    return written;
}

std::string preview_png(const fs::path& pdf, int width_px) {
    const image::Image page = image::Image::pdf_page(pdf, width_px);
    return "data:image/png;base64," + codec::base64(page.png());
}

void add_history(Database& db, std::int64_t did, std::string_view text) {
    db.transaction([&] {
        const Json row = db.one("SELECT number, history FROM documents WHERE id = ?", {did});
        if (row.is_null()) throw ValueError("Doklad už neexistuje.");
        std::string stored = text_of(row, "history");
        if (stored.empty()) stored = "[]";
        Json history;
        try {
            history = parse_json_text(stored);
        } catch (const Json::parse_error&) {
        }
        if (!history.is_array()) throw ValueError("Historie dokladu " + text_of(row, "number") + " je poškozená.");
        history.push_back({{"at", db::now_iso()}, {"text", std::string(text)}});
        db.document_update(did, Json{{"history", stored_json(history)}});
    });
}

std::chrono::year_month_day due_default(Database& db, std::chrono::year_month_day issue) {
    std::string days = text::trim(db.get_setting("due_days", "14"));
    if (days.empty()) days = "14";
    std::string_view digits = days;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '+' ||
        n > 1'000'000 || n < -1'000'000)
        throw ValueError("Splatnost v nastavení musí být celý počet dní.");
    return std::chrono::sys_days(issue) + std::chrono::days(n);
}

Json get_style(Database& db, std::string_view doc_type) {
    // The flag and the look it points to as one save left them.
    std::lock_guard whole(db.lock());
    std::string kind(doc_type);
    if (kind != "invoice" && db.get_setting("doc_same_" + kind, "1") == "1") kind = "invoice";
    return stored_style(db, kind);
}

Json stored_style(Database& db, std::string_view kind) {
    const std::string stored = db.get_setting("doc_style_" + std::string(kind));
    if (stored.empty()) return pdfdoc::full_style(nullptr);
    try {
        Json style = pdfdoc::full_style(parse_json_text(stored));
        pdfdoc::check_style(style);
        return style;
    } catch (const std::exception& e) {
        log::warning("Uložený vzhled dokladu " + std::string(kind) + " nejde přečíst, platí výchozí: " + e.what());
        return pdfdoc::full_style(nullptr);
    }
}

}  // namespace temdix::documents
