#pragma once
// The page's back end: one object whose public methods the page calls by name.
// The methods are grouped by the part of the shop they serve, one source file
// each (api_<group>.cpp); this header is the whole page interface.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.hpp"
#include "app/db.hpp"
#include "app/json.hpp"
#include "app/values.hpp"
#include "platform/window.hpp"

namespace temdix {

class Api;

namespace api {

// Genitive month names, January first ("6. ledna").
inline constexpr std::array<std::string_view, 12> MONTHS{
    "ledna", "února", "března", "dubna", "května", "června",
    "července", "srpna", "září", "října", "listopadu", "prosince"};
// The customer-since text puts the month in the genitive too.
inline constexpr std::array<std::string_view, 12> MONTHS_NOM = MONTHS;
// The month after the preposition "v".
inline constexpr std::array<std::string_view, 12> MONTHS_IN{
    "v lednu",    "v únoru", "v březnu", "v dubnu", "v květnu",  "v červnu",
    "v červenci", "v srpnu", "v září",   "v říjnu", "v listopadu", "v prosinci"};
// Weekday names, Monday first.
inline constexpr std::array<std::string_view, 7> DAYS{"pondělí", "úterý",  "středa", "čtvrtek",
                                                      "pátek",   "sobota", "neděle"};

// "2027-01-06" -> "6. 1. 2027"; anything but a valid ISO date fails.
std::string _cz(std::string_view iso);
// What the user typed in a date field ("6. 1. 27", "06.01.2027", "2027-01-06")
// as ISO text, or none when it is not a valid date.
std::optional<std::string> _iso(const Json& text);

}  // namespace api

class Api {
public:
    using Id = value::Id;

    static constexpr std::string_view APP_VERSION = "0.1";
    // The keys the page may write through set_setting.
    static constexpr std::array<std::string_view, 31> SETTING_KEYS{
        "supplier_name",    "supplier_street",  "supplier_zip",     "supplier_city",
        "supplier_ico",     "supplier_dic",     "supplier_phone",   "supplier_email",
        "supplier_web",     "registry_note",    "vat_payer",        "bank_accounts",
        "default_currency", "due_days",         "doc_next_invoice", "doc_next_delivery",
        "doc_next_quote",   "work_catalog",     "interval_oil",     "interval_timing",
        "interval_brake",   "stk_warn_days",    "theme_navy",       "theme_amber",
        "ui_size",          "ui_background",    "modules",          "work_start",
        "work_end",         "auto_backup",      "rsv_key"};

    explicit Api(Database& db, bool preview = false);

    void _attach_window(platform::Window* window);

    // One page call: name and a JSON array of positional arguments. A refused
    // or failing call throws; its message is what the page sees.
    Json call(std::string_view name, const Json& args);
    // Every public method name, for the window's script bridge.
    static std::vector<std::string> method_names();

    // ---- Customers and vehicles ----

    // ---- Repairs and calendar ----

    // ---- Photos ----

    // ---- Backups ----

private:
    static const bridge::Registry<Api>& registry();

    Database& _db;
    bool _preview;
    platform::Window* _window = nullptr;
    bool _install_on_close = false;
    std::optional<std::vector<std::uint8_t>> _shot;

    friend void register_customer_methods(bridge::Registry<Api>&);
    friend void register_repair_methods(bridge::Registry<Api>&);
    friend void register_photo_methods(bridge::Registry<Api>&);
    friend void register_backup_methods(bridge::Registry<Api>&);
};

// Each group's source file fills in its own page methods.
void register_customer_methods(bridge::Registry<Api>& r);
void register_repair_methods(bridge::Registry<Api>& r);
void register_photo_methods(bridge::Registry<Api>& r);
void register_backup_methods(bridge::Registry<Api>& r);

}  // namespace temdix
