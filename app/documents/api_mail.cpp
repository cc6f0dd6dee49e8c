// The shop's mailbox for sending documents: its settings, the login test, the
// draft of a document's message, sending it, and the hand-over to the user's
// own mail program.

#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/documents/documents.hpp"
#include "app/documents/mailer.hpp"
#include "app/core/money.hpp"
#include "app/shell/api.hpp"
#include "platform/desktop.hpp"

namespace temdix {
namespace {

// The refusal for the shop's own sending address. An empty address skips the check and is stored
// as empty.
constexpr std::string_view ADDRESS_REFUSED = "E-mail napište celý, třeba servis@autodilna.cz.";
// Every method that reads the settings through _mail_cfg throws this, mail_settings included,
// until a new password is saved or mail_forget clears the token.
constexpr std::string_view PASSWORD_DAMAGED =
    "Uložené heslo k e-mailu je poškozené. Napište ho znovu v Nastavení › E-mail pro doklady.";

using value::member;

using api::refusal;

// Only these three are checked because _mail_cfg always fills port and security with a fallback,
// while host stays empty when neither the store nor a preset gives one.
bool ready(const mailer::Config& cfg) {
    return !cfg.address.empty() && !cfg.password.empty() && !cfg.host.empty();
}

// Something before the last "@" is not asked for, a dot after it is. White
// space or a control character anywhere would reach the mail headers.
bool full_address(std::string_view a) {
    const auto at = a.rfind('@');
    if (at == std::string_view::npos || a.substr(at + 1).find('.') == std::string_view::npos)
        return false;
    // Counts C0 controls, DEL, C1 controls and whatever text::is_space treats as space.
    const auto unsafe = [](char32_t cp) {
        return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || text::is_space(cp);
    };
    // The address passes only when dropping the unsafe characters leaves its length unchanged,
    // that is, when none was there.
    return text::without(a, unsafe).size() == a.size();
}

}  // namespace

// Stored values win and the preset fills only gaps. With no known preset and an empty port and
// security, the result is "465" and "ssl", and the host stays empty, so ready is false.
mailer::Config Api::_mail_cfg() {
    mailer::Config cfg;
    cfg.preset = _db.get_setting("mail_preset");
    const mailer::Preset* row = mailer::preset(cfg.preset);
    cfg.address = _db.get_setting("mail_address");
    cfg.host = _db.get_setting("mail_host");
    if (cfg.host.empty() && row) cfg.host = row->host;
    cfg.port = _db.get_setting("mail_port");
    if (cfg.port.empty()) cfg.port = std::to_string(row ? row->port : 465);
    cfg.security = _db.get_setting("mail_security");
    if (cfg.security.empty()) cfg.security = row ? std::string(row->security) : "ssl";
    // A token that no longer decodes cannot be mended here: the user types the
    // password again (mail_forget clears it).
    try {
        cfg.password = mailer::unprotect(_db.get_setting("mail_password"));
    } catch (const std::exception&) {
        throw ValueError(std::string(PASSWORD_DAMAGED));
    }
    return cfg;
}

// Answers the effective values with fallbacks filled in, never the password itself. "reply" is the
// supplier_email setting, the same value send_document_mail uses as Reply-To through
// documents::supplier.
Json Api::mail_settings() {
    const mailer::Config cfg = _mail_cfg();
    Json presets = Json::array();
    for (const auto& p : mailer::presets())
        presets.push_back({{"key", p.key},
                           {"name", p.name},
                           {"host", p.host},
                           {"port", p.port},
                           {"security", p.security},
                           {"hint", p.hint}});
    return Json{{"preset", cfg.preset},
                {"address", cfg.address},
                {"host", cfg.host},
                {"port", cfg.port},
                {"security", cfg.security},
                {"has_password", !cfg.password.empty()},
                {"ready", ready(cfg)},
                {"reply", _db.get_setting("supplier_email")},
                {"presets", std::move(presets)}};
}

Json Api::save_mail_settings(const Json& data) {
    // Null is let through and every field then takes its empty or fallback value.
    if (!data.is_null() && !data.is_object())
        throw ValueError("Nastavení e-mailu nemá podobu záznamu.");
    const std::string given_preset = value::text_unless_null(member(data, "preset"));
    const mailer::Preset* row = mailer::preset(given_preset);
    // An unknown preset key is stored as empty, so later reads find no preset row and fall back to
    // 465 and "ssl".
    const std::string preset = row ? given_preset : "";

    const std::string address = text::trim(value::text_unless_null(member(data, "address")));
    // Answers a refusal instead of throwing, and nothing is stored.
    if (!address.empty() && !full_address(address)) return refusal(ADDRESS_REFUSED);

    std::string host = value::text_unless_null(member(data, "host"));
    if (host.empty()) host = row ? row->host : "";
    // The port is not checked to be a number; whatever is given is stored trimmed.
    std::string port = value::text_or_empty(member(data, "port"));
    if (port.empty()) port = std::to_string(row ? row->port : 465);
    std::string security = value::text_unless_null(member(data, "security"));
    // Security is stored only as "ssl" or "starttls"; any other value takes the preset's value or
    // "ssl".
    if (security != "ssl" && security != "starttls")
        security = row ? std::string(row->security) : "ssl";

    // Sealed before anything is stored: a failure leaves the settings as they were.
    const std::string password = value::text_unless_null(member(data, "password"));
    // An empty password keeps the stored token (see the write below), so saving the form without
    // retyping the password does not erase it.
    const std::string token = password.empty() ? "" : mailer::protect(password);

    // All six writes happen under one hold of the store's lock, so a reader holding that lock sees
    // the old settings or the new ones, not a mix.
    std::lock_guard lock(_db.lock());
    _db.set_setting("mail_preset", preset);
    _db.set_setting("mail_address", address);
    _db.set_setting("mail_host", text::trim(host));
    _db.set_setting("mail_port", text::trim(port));
    _db.set_setting("mail_security", security);
    if (!token.empty()) _db.set_setting("mail_password", token);

    // The answer carries the settings as read back from the store, with fallbacks filled in.
    Json answer{{"ok", true}};
    answer.update(mail_settings());
    return answer;
}

// Does not read the settings through _mail_cfg, so it still works when the stored token no longer
// decodes.
bool Api::mail_forget() {
    _db.set_setting("mail_password", "");
    return true;
}

Json Api::mail_test() {
    const mailer::Config cfg = _mail_cfg();
    // A missing address, password or host is answered as a refusal, and the server is not
    // contacted.
    if (!ready(cfg)) return refusal("Doplňte e-mail a heslo.");
    try {
        mailer::test(cfg);
    } catch (const std::exception& e) {
        // A failed login or connection becomes a refusal with mailer::explain's text instead of an
        // error.
        return refusal(mailer::explain(e));
    }
    return Json{{"ok", true}};
}

namespace {

constexpr std::string_view RECIPIENT_REFUSED =
    "Napište platnou e-mailovou adresu, třeba jan.novak@seznam.cz.";

// A missing or null key gives "".
std::string text_field(const Json& obj, std::string_view key) {
    return value::text_unless_null(member(obj, key));
}

}  // namespace

// Builds a prefilled message for the page and sends nothing, but it does write the document's PDF
// so the draft can name the file.
Json Api::mail_draft(Id did) {
    const Json doc = _db.document(did);
    if (doc.is_null()) throw ValueError("Doklad už neexistuje.");
    // Customer and vehicle come from the snapshot stored with the document, not from the current
    // customer record.
    const Json snapshot = parse_json_text(doc["snapshot"].get<std::string>());
    const Json supplier = documents::supplier(_db);
    const Json& customer = member(snapshot, "customer");
    const std::string number = doc["number"];
    const std::string kind = doc["doc_type"];

    // Joins make and model with one space and skips empty parts: "Škoda" with an empty model gives
    // "Škoda", and both empty drop the car phrase.
    std::string car;
    for (const char* key : {"make", "model"}) {
        const std::string part = text_field(member(snapshot, "vehicle"), key);
        if (part.empty()) continue;
        if (!car.empty()) car += ' ';
        car += part;
    }
    std::string about;
    // Any kind other than invoice or quote gets the delivery-note wording. Only an invoice states
    // its total, in its own currency.
    if (kind == "invoice") {
        about = "v příloze posíláme fakturu " + number + (car.empty() ? "" : " za opravu vozu " + car) +
                " na " + money::format_money(doc["total"].get<std::int64_t>(), doc["currency"].get<std::string>()) + ".";
    } else if (kind == "quote") {
        about = "v příloze posíláme cenovou nabídku " + number + (car.empty() ? "" : " na opravu vozu " + car) + ".";
    } else {
        about = "v příloze posíláme dodací list " + number + (car.empty() ? "" : " k vozu " + car) + ".";
    }
    std::vector<std::string> lines{"Dobrý den,", "", about};
    // The due-date line is added only for an invoice that has a due date and is not yet paid.
    if (kind == "invoice" && value::truthy(doc["due_date"]) && !value::truthy(doc["paid_date"]))
        lines.push_back("Splatnost je " + api::_cz(doc["due_date"].get<std::string>()) +
                        ". Platit můžete i QR kódem na faktuře.");
    const std::string company = text_field(supplier, "company_name");
    // An empty company name or phone still adds an empty line.
    for (const std::string& l : {std::string(), std::string("S pozdravem"), company,
                                 text_field(supplier, "phone")})
        lines.push_back(l);
    std::string body;
    for (const auto& l : lines) body += l + "\n";

    // For example "Faktura F 2026/0148 – Autoservis". type_of throws for an unknown kind, so such
    // a draft fails here.
    std::string subject = std::string(documents::type_of(kind).title) + " " + number;
    if (!company.empty()) subject += " – " + company;

    const auto pdf = documents::render(_db, did);
    // "ready" tells the page whether direct sending is set up; otherwise only the hand-over to the
    // mail program remains.
    return Json{{"to", text_field(customer, "email")},
                {"customer_id", doc["customer_id"]},
                {"subject", subject},
                {"body", text::trim(body)},
                {"file", pdf.filename().string()},
                {"ready", ready(_mail_cfg())}};
}

// Steps run in this order: recipient, settings, document, PDF, send. History and the customer's
// address are touched only after the send succeeds.
Json Api::send_document_mail(Id did, const Json& to, const Json& subject, const Json& body,
                             bool save_to_customer) {
    const std::string recipient = text::trim(value::text_unless_null(to));
    if (!full_address(recipient)) return refusal(RECIPIENT_REFUSED);
    const mailer::Config cfg = _mail_cfg();
    if (!ready(cfg)) return refusal("Nejdřív nastavte odesílání v Nastavení › E-mail pro doklady.");

    const Json doc = _db.document(did);
    if (doc.is_null()) throw ValueError("Doklad už neexistuje.");
    const auto pdf = documents::render(_db, did);
    const Json supplier = documents::supplier(_db);
    mailer::Letter letter;
    letter.to = recipient;
    letter.subject = text::trim(value::text_unless_null(subject));
    // An empty subject falls back to the bare document number.
    if (letter.subject.empty()) letter.subject = doc["number"];
    letter.body = value::text_unless_null(body);
    letter.attachment = pdf;
    letter.sender_name = text_field(supplier, "company_name");
    // The sender name is the company name, or the sending address when the company has none.
    if (letter.sender_name.empty()) letter.sender_name = cfg.address;
    letter.reply_to = text_field(supplier, "email");
    try {
        mailer::send(cfg, letter);
    } catch (const std::exception& e) {
        return refusal(mailer::explain(e));
    }
    // Runs after the mail is out, so an error here leaves a sent mail with no history entry.
    documents::add_history(_db, did, "Odesláno e-mailem na " + recipient);
    // Fills only an empty customer address; an existing one is never overwritten. The condition
    // sits in the SQL, so it holds at the moment of writing.
    if (save_to_customer && !doc["customer_id"].is_null())
        _db.run("UPDATE customers SET email = ? WHERE id = ? AND email = ''",
                {recipient, doc["customer_id"]});
    return Json{{"ok", true}};
}

// Needs no mail settings and does not check the recipient. The mailto address holds only the
// recipient, subject and body, so the PDF is shown in the file manager for the user to attach.
Json Api::mail_with_client(Id did, const Json& to, const Json& subject, const Json& body) {
    if (_db.document(did).is_null()) throw ValueError("Doklad už neexistuje.");
    const auto pdf = documents::render(_db, did);
    const std::string url = mailer::mailto(value::text_unless_null(to),
                                           value::text_unless_null(subject),
                                           value::text_unless_null(body));
    // Only the exact value "1" suppresses opening; history and the answer stay the same either
    // way.
    const char* no_open = std::getenv("TEMDIX_NO_OPEN");
    if (!(no_open && std::string_view(no_open) == "1")) {
        platform::open_address(url);
        // When the file cannot be shown selected, its folder is opened instead.
        if (!platform::show_in_file_manager(pdf)) platform::open_path(pdf.parent_path());
    }
    documents::add_history(_db, did, "Připraveno k odeslání v poštovním programu");
    return Json{{"ok", true}, {"url", url}, {"pdf", pdf.string()}};
}

// "did" has no default and so must be given; the other parameters default to null or false.
void register_mail_methods(bridge::Registry<Api>& r) {
    r.add("mail_settings", &Api::mail_settings, {});
    r.add("save_mail_settings", &Api::save_mail_settings, {{"data", nullptr}});
    r.add("mail_forget", &Api::mail_forget, {});
    r.add("mail_test", &Api::mail_test, {});
    r.add("mail_draft", &Api::mail_draft, {"did"});
    r.add("send_document_mail", &Api::send_document_mail,
          {"did", {"to", nullptr}, {"subject", nullptr}, {"body", nullptr}, {"save_to_customer", false}});
    r.add("mail_with_client", &Api::mail_with_client,
          {"did", {"to", nullptr}, {"subject", nullptr}, {"body", nullptr}});
}

}  // namespace temdix
