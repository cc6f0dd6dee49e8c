// The phone companion's page methods. The companion as a whole belongs to the
// online services: while they are off nothing here talks to the server.

#include "app/core/log.hpp"
#include "app/net/online.hpp"
#include "app/phone/mobile.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

constexpr std::string_view PREVIEW_REFUSAL = "V náhledu s ukázkovými daty telefon připojit nejde.";
constexpr std::string_view PAIR_FAILED =
    "Nepodařilo se spojit se serverem Temdixu. Zkontrolujte internet.";

}  // namespace

// The companion is created lazily on first use, under the lock, from the database handle. The
// reference stays valid for as long as _mobile holds it.
mobile::Mobile& Api::_mob() {
    std::lock_guard g(_mobile_lock);
    if (!_mobile) _mobile = std::make_shared<mobile::Mobile>(_db);
    return *_mobile;
}

// The pointer is copied under the lock, but begin_stop runs outside it. The returned shared_ptr
// keeps the companion alive while it stops, and _mobile is left as it was.
std::shared_ptr<mobile::Mobile> Api::_stop_phone() {
    std::shared_ptr<mobile::Mobile> phone;
    {
        std::lock_guard g(_mobile_lock);
        phone = _mobile;
    }
    if (phone) phone->begin_stop();
    return phone;
}

// Three shapes: off gives only available false; unpaired gives an empty device list; paired gives
// the server's devices. The error is "offline" unless the reply has ok true, and sync_error is
// added only when non-empty.
Json Api::mobile_status() {
    if (!online::online_services_enabled()) return {{"available", false}};
    mobile::Mobile& m = _mob();
    if (!m.paired()) return {{"available", true}, {"paired", false}, {"devices", Json::array()}};
    Json d = m.devices();
    if (!d.is_object()) d = Json::object();
    const bool ok = d.contains("ok") && d["ok"] == true;
    Json status = {{"available", true},
                   {"paired", true},
                   {"devices", d.contains("devices") && !d["devices"].is_null() ? d["devices"]
                                                                                : Json::array()},
                   {"error", ok ? "" : "offline"},
                   {"snap", d.contains("snap") ? d["snap"] : Json(nullptr)}};
    if (std::string problem = m.sync_error(); !problem.empty()) status["sync_error"] = problem;
    return status;
}

// Any exception while pairing is logged and turned into a refusal, so the page never receives the
// raw error.
Json Api::mobile_pair() {
    if (!online::online_services_enabled()) return api::refusal(PREVIEW_REFUSAL);
    try {
        return _mob().pair();
    } catch (const std::exception& e) {
        log::error("Telefon: párování se nepovedlo", e);
        return api::refusal(PAIR_FAILED);
    }
}

// Returns true even while online services are off; in that case nothing is cancelled.
bool Api::mobile_pair_cancel() {
    if (online::online_services_enabled()) _mob().unpair_code();
    return true;
}

Json Api::mobile_revoke(const Json& dev_id) {
    if (!online::online_services_enabled()) return {{"ok", false}};
    return {{"ok", _mob().revoke(value::text_of(dev_id))}};
}

Json Api::mobile_reset() {
    if (!online::online_services_enabled()) return {{"ok", false}};
    return {{"ok", _mob().reset()}};
}

Json Api::mobile_sync_now() {
    return _mob().sync();
}

// Each page method is registered by name with its parameter names; only mobile_revoke takes one,
// dev_id.
void register_mobile_methods(bridge::Registry<Api>& r) {
    r.add("mobile_status", &Api::mobile_status, {});
    r.add("mobile_pair", &Api::mobile_pair, {});
    r.add("mobile_pair_cancel", &Api::mobile_pair_cancel, {});
    r.add("mobile_revoke", &Api::mobile_revoke, {"dev_id"});
    r.add("mobile_reset", &Api::mobile_reset, {});
    r.add("mobile_sync_now", &Api::mobile_sync_now, {});
}

}  // namespace temdix
