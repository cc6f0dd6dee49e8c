// The shop's mailbox for sending documents: its settings, the login test, the
// draft of a document's message, sending it, and the hand-over to the user's
// own mail program.

#include <string>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/documents/mailer.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

constexpr std::string_view ADDRESS_REFUSED = "E-mail napište celý, třeba servis@autodilna.cz.";

const Json& member(const Json& obj, std::string_view key) {
    static const Json none;
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

Json refusal(std::string_view error) { return Json{{"ok", false}, {"error", error}}; }

bool ready(const mailer::Config& cfg) {
    return !cfg.address.empty() && !cfg.password.empty() && !cfg.host.empty();
}

// Something before the last "@" is not asked for, a dot after it is. White
// space or a control character anywhere would reach the mail headers.
bool full_address(std::string_view a) {
    const auto at = a.rfind('@');
    if (at == std::string_view::npos || a.substr(at + 1).find('.') == std::string_view::npos)
        return false;
    const auto unsafe = [](char32_t cp) {
        return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || text::is_space(cp);
    };
    return text::without(a, unsafe).size() == a.size();
}

}  // namespace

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
    cfg.password = mailer::unprotect(_db.get_setting("mail_password"));
    return cfg;
}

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
    if (!data.is_null() && !data.is_object())
        throw ValueError("Nastavení e-mailu nemá podobu záznamu.");
    const std::string given_preset = value::text_unless_null(member(data, "preset"));
    const mailer::Preset* row = mailer::preset(given_preset);
    const std::string preset = row ? given_preset : "";

    const std::string address = text::trim(value::text_unless_null(member(data, "address")));
    if (!address.empty() && !full_address(address)) return refusal(ADDRESS_REFUSED);

    std::string host = value::text_unless_null(member(data, "host"));
    if (host.empty()) host = row ? row->host : "";
    std::string port = value::text_or_empty(member(data, "port"));
    if (port.empty()) port = std::to_string(row ? row->port : 465);
    std::string security = value::text_unless_null(member(data, "security"));
    if (security != "ssl" && security != "starttls")
        security = row ? std::string(row->security) : "ssl";

    // Sealed before anything is stored: a failure leaves the settings as they were.
    const std::string password = value::text_unless_null(member(data, "password"));
    const std::string token = password.empty() ? "" : mailer::protect(password);

    std::lock_guard lock(_db.lock());
    _db.set_setting("mail_preset", preset);
    _db.set_setting("mail_address", address);
    _db.set_setting("mail_host", text::trim(host));
    _db.set_setting("mail_port", text::trim(port));
    _db.set_setting("mail_security", security);
    if (!token.empty()) _db.set_setting("mail_password", token);

    Json answer{{"ok", true}};
    answer.update(mail_settings());
    return answer;
}

bool Api::mail_forget() {
    _db.set_setting("mail_password", "");
    return true;
}

Json Api::mail_test() {
    const mailer::Config cfg = _mail_cfg();
    if (!ready(cfg)) return refusal("Doplňte e-mail a heslo.");
    try {
        mailer::test(cfg);
    } catch (const std::exception& e) {
        return refusal(mailer::explain(e));
    }
    return Json{{"ok", true}};
}

void register_mail_methods(bridge::Registry<Api>& r) {
    r.add("mail_settings", &Api::mail_settings, {});
    r.add("save_mail_settings", &Api::save_mail_settings, {{"data", nullptr}});
    r.add("mail_forget", &Api::mail_forget, {});
    r.add("mail_test", &Api::mail_test, {});
}

}  // namespace temdix
