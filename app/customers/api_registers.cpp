// The two public registers for the customer and vehicle forms, and the test of
// the vehicle register's key on the settings page.

#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/customers/ares.hpp"
#include "app/customers/registry.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

// Serves three bridge methods: a company lookup by ID, a vehicle lookup by VIN with the shop's
// stored register key, and a test of a typed key. Both lookups wrap their (status, data) pair as
// an object {status, data} through status_and_data. The key test answers a two-element array: a
// Czech message and whether the status is "ok". register_register_methods binds each method under
// its name with one argument name.
Json status_and_data(std::pair<std::string, Json> answer) {
    Json out = Json::object();
    out["status"] = std::move(answer.first);
    out["data"] = std::move(answer.second);
    return out;
}

std::string_view key_test_message(std::string_view status) {
    if (status == "ok") return "Klíč funguje, údaje o autech se budou doplňovat.";
    if (status == "bad-key") return "Registr klíč nepřijal. Zkontrolujte, že je zkopírovaný celý.";
    if (status == "limit") return "Registr je chvíli přetížený, zkuste to za minutu.";
    if (status == "no-key") return "Vložte klíč.";
    if (status == "offline") return "Registr teď nejde spojit. Zkontrolujte internet.";
    return "Registr odpověděl nečekaně.";
}

}  // namespace

Json Api::ares_lookup(const Json& ico) { return status_and_data(ares::lookup(value::text_unless_null(ico))); }

Json Api::vin_lookup(const Json& vin) {
    std::string typed = text::upper(value::text_unless_null(vin));
    // Spaces go after upper-casing, so "tmb 123" is asked as "TMB123"; other characters reach the
    // register as typed.
    std::erase(typed, ' ');
    auto answer = registry::lookup(typed, _db.get_setting("rsv_key"));
    if (answer.first == "ok") {
        Json& stk = answer.second["stk_until"];
        // stk_until is "" when the register gave no valid date; only a nonempty ISO date is
        // rewritten by api::_cz.
        if (const std::string iso = stk.get<std::string>(); !iso.empty()) stk = api::_cz(iso);
    }
    return status_and_data(std::move(answer));
}

Json Api::rsv_test(const Json& key) {
    const std::string typed = value::text_unless_null(key);
    // A key that cleans down to nothing answers "no-key" without a request; otherwise the raw
    // typed key goes to test_key, which cleans it again.
    const std::string status = registry::clean_key(typed).empty() ? "no-key" : registry::test_key(typed);
    return Json::array({key_test_message(status), status == "ok"});
}

void register_register_methods(bridge::Registry<Api>& r) {
    r.add("ares_lookup", &Api::ares_lookup, {"ico"});
    r.add("vin_lookup", &Api::vin_lookup, {"vin"});
    r.add("rsv_test", &Api::rsv_test, {"key"});
}

}  // namespace temdix
