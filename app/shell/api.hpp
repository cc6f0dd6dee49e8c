#pragma once
// The page's back end: one object whose public methods the page calls by name.
// The methods are grouped by the part of the shop they serve, one source file
// each (api_<group>.cpp); this header is the whole page interface.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/backups/cloudruns.hpp"
#include "app/shell/bridge.hpp"
#include "app/store/db.hpp"
#include "app/core/json.hpp"
#include "app/core/json_text.hpp"
#include "app/core/rounds.hpp"
#include "app/core/values.hpp"
#include "platform/window.hpp"

namespace temdix {

class Api;

namespace mobile {
class Mobile;
}
namespace mailer {
struct Config;
}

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

// The answer of a call the page may repeat with other values: {ok: false,
// error}, and the form field the sentence is about when one is named.
Json refusal(std::string_view error, std::string_view field = {});

}  // namespace api

class Api {
public:
    using Id = value::Id;

    static constexpr std::string_view APP_VERSION = "0.1";
    // What the page reads when a call fails for a reason it has no sentence for.
    static constexpr std::string_view FAILED = "Tohle se nepodařilo. Podrobnosti jsou v záznamu programu.";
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
    // Ends the rounds still running (see _close), without closing the store.
    ~Api();

    void _attach_window(platform::Window* window);

    // One page call: name and a JSON array of positional arguments. A refused
    // or failing call throws a ValueError, whose message is what the page
    // sees: a failure without a sentence for the user gets a general one, its
    // own words going to the log.
    Json call(std::string_view name, const Json& args);
    // The same call for the hosts, which hand the page text: list answers
    // come as text already written, everything else as its value.
    Answer answer(std::string_view name, const Json& args);
    // Every public method name, for the window's script bridge.
    static std::vector<std::string> method_names();
    // What a call the page makes while the program closes is refused with.
    static constexpr std::string_view CLOSING = "Program se zavírá.";
    // The program is closing: every call from now on is refused, and those
    // already running get up to limit to end, so that what they stored is
    // also drawn and written before the store closes. Answers whether they
    // all ended; those that did not are named in the log.
    bool _end_calls(std::chrono::milliseconds limit);
    // The program is closing: the cloud backups and restores under way end
    // and remove their work, and none begins any more. Answers whether they
    // ended within limit.
    bool _end_cloud_runs(std::chrono::milliseconds limit);
    // The one close of the window and the bridge: every round learns of it
    // at once (its transfers, copies and sleeps end), then the cloud runs end
    // and the page's calls, within what is left of limit; then the phone and
    // the rounds' threads, within ROUNDS_END_WITHIN of that; then the store
    // closes and "Temdix skončil." is logged. Answers whether everything
    // ended in time; when not, what still runs is named in the log, the store
    // closes only where nothing holds it, and the host must end its process
    // at once, without the exit's clean-up of the libraries those threads may
    // still use.
    bool _close(std::chrono::milliseconds limit);
    static constexpr std::chrono::milliseconds ROUNDS_END_WITHIN{1000};
    // Runs body on a thread of the program's own that the close ends (see
    // app/core/rounds.hpp); false once the close has begun.
    bool _start_round(std::string name, std::function<void()> body);

    // ---- Customers and vehicles ----
    // Writes answer false, or a refusal, when the record they name is gone.
    Json search(const Json& text);
    // The customer card; opening it counts as a visit for the chooser.
    Json customer(Id cid);
    // The two big lists come as text written straight from the store.
    Answer customers();
    Json pick_customers(const Json& text);
    Json customer_form(Id cid);
    // cid none, "", 0: a new customer. Cars in data["cars"] are added to it.
    Json save_customer(const Json& data, const Json& cid);
    // how: "archive", "anonymize" or "delete"; anything else changes nothing.
    bool remove_customer(Id cid, const Json& how);
    bool restore_customer(Id cid);
    Answer cars();
    Json car(Id car_id);
    bool save_car(Id car_id, const Json& data);
    Json add_car(Id customer_id, const Json& car);
    // An active vehicle already holding the VIN, else the plate: {id, spz, owner}.
    Json check_car(const Json& spz, const Json& vin);
    bool transfer_car(Id car_id, Id customer_id);
    // how: "archive" or "delete"; anything else changes nothing.
    bool remove_car(Id car_id, const Json& how);
    bool restore_car(Id car_id);
    bool save_interval(Id car_id, const Json& kind, const Json& data, const Json& interval_id);
    bool reset_interval(Id car_id, const Json& kind, const Json& interval_id);
    // The CAR_FIELDS of car, normalised as every vehicle form is. The leading
    // underscore keeps it from the page.
    static Json _clean_car(const Json& car);

    // ---- Repairs and calendar ----
    // Everything the repair dialog shows for one vehicle; none without the vehicle.
    Json repair_form(Id car_id, const Json& repair_id);
    // Checks and stores a hand-entered repair; refusals name the input in `field`.
    Json save_repair(Id car_id, const Json& data, const Json& repair_id);
    // Hand-entered repairs only; the removed row comes back for the page's undo.
    Json delete_repair(Id repair_id);
    Json restore_repair(const Json& row);
    // The calendar week holding monday (any ISO day; empty or none: this week).
    Json week(const Json& monday);
    Json appointment(Id aid);
    Json save_appointment(const Json& data, const Json& aid);
    bool delete_appointment(Id aid);
    bool set_appointment_status(Id aid, const Json& status);
    // Appointments of the same column and day that the span would overlap.
    Json clashes(const Json& day, const Json& mechanic_id, const Json& start, const Json& end,
                 const Json& exclude);

    // ---- Photos ----
    // Photos chosen in the open dialog: {ok, added, bad}; {ok: false,
    // added: 0} when there is no window or nothing was chosen.
    Json pick_photos(const Json& car_id);
    // A dropped or pasted image (data URL or bare base-64): {ok, id}, or the
    // one refusal whatever went wrong.
    Json add_photo_data(const Json& car_id, const Json& data_url);
    // {id, src (viewing copy), main, date}, or null.
    Json photo(Id pid);
    bool set_main_photo(Id car_id, const Json& pid);
    // False when the store has no such photo.
    bool delete_photo(Id pid);
    // A representative photo of the vehicle's model generation from the
    // public encyclopaedias: {src, credit, model}, or null when there is none.
    Json model_photo(const Json& car_id);
    // The window's picture, kept for the next feedback message: {ok: true,
    // preview}, or {ok: false} alone, which also drops an earlier picture.
    Json capture_screen();
    // Whether the text is on the clipboard now.
    bool copy_text(const Json& text);
    // The picture kept for the next feedback message (not a page method).
    std::optional<std::vector<std::uint8_t>> _shot_get();

    // ---- Backups ----
    // A complete copy of the store into the backup folder, the car photos
    // mirrored beside it; of the copies only the 60 newest stay.
    Json backup_now();
    // The day's first backup; false when one of today exists already.
    Json daily_backup();
    // Shows the backup folder in the file manager.
    bool open_backup_folder();
    // Cloud backups: {available, ready, on, last, error}.
    Json cloud_status();
    Json cloud_toggle(const Json& on);
    // The day's encrypted backup of the store and of photos the server lacks.
    Json cloud_backup_now();
    Json cloud_list();
    // Replaces the whole store with the day's backup, a local backup first.
    Json cloud_restore(const Json& day);
    // The backup key, grouped for writing down.
    Json cloud_code();

    // ---- Settings, mechanics and first-run setup (api_settings.cpp) ----
    // The page's start-up values: shop, look, hours, modules, setup state.
    Json app_info();
    // Marks the first-run setup done and uploads the shop profile.
    bool finish_setup();
    // Everything the settings page shows, stored texts unchanged.
    Json settings();
    // One key of SETTING_KEYS; false for any other key, and for a list or map
    // key sent as text that is not JSON.
    bool set_setting(const Json& key, const Json& value);
    // mid none, 0 or "": a new column after the last one.
    Json save_mechanic(const Json& mid, const Json& name, const Json& color);
    // Refused while only one column is shown.
    Json remove_mechanic(const Json& mid);

    // ---- Home board (api_home.cpp) ----
    // Today's columns, inspections due within 60 days, the last opened
    // customers and the invoice overview.
    Json home();
    bool set_home_overview(bool on);

    // ---- Business and vehicle registers (api_registers.cpp) ----
    // {status, data}: the company's customer fields from the business register.
    Json ares_lookup(const Json& ico);
    // {status, data}: the vehicle form's fields from the vehicle register,
    // asked with the stored key.
    Json vin_lookup(const Json& vin);
    // [Czech message, whether the typed key works]; the key is not stored.
    Json rsv_test(const Json& key);

    // ---- Documents (api_documents.cpp) ----
    // Renders the document and copies its file where the save dialog points:
    // the chosen path, or none without a window or when cancelled.
    Json save_document_pdf(Id did);
    // Today's euro rate from the central bank, else the last one fetched.
    Json eur_rate();
    // Every document as the list shows it, newest issue first.
    Answer documents();
    // The form model of a new document, an edit (did), a copy (copy_of) or a
    // document made from a hand-entered repair (repair_id).
    Json document_form(const Json& doc_type, const Json& did, const Json& copy_of,
                       const Json& customer_id, const Json& car_id, const Json& repair_id);
    // {ok, id, number} (with a warning when the stored document could not be
    // finished), or a refusal {ok: false, error}.
    Json save_document(const Json& data, const Json& did);
    // The detail with a preview of the first page; none for an unknown id.
    Json document(Id did);
    bool mark_paid(Id did, bool paid);
    bool cancel_document(Id did, bool on);
    // Renders the document, records the event and opens the file for
    // printing; answers the file's path.
    std::string print_document(Id did);

    // ---- Mail (api_mail.cpp) ----
    // The mailbox as stored, for the settings page; never the password itself.
    Json mail_settings();
    // Stores what the page sends; the password only when one is given.
    Json save_mail_settings(const Json& data);
    bool mail_forget();
    // Logs in to the stored mailbox: {ok} or {ok: false, error}.
    Json mail_test();
    // Subject, body and recipient for the document's message; renders its PDF.
    Json mail_draft(Id did);
    // Sends the document's PDF through the stored mailbox.
    Json send_document_mail(Id did, const Json& to, const Json& subject, const Json& body,
                            bool save_to_customer);
    // Hands a prefilled message to the user's mail program and shows the PDF.
    Json mail_with_client(Id did, const Json& to, const Json& subject, const Json& body);

    // ---- Document looks (api_looks.cpp) ----
    // {invoice, delivery, quote: {style, same}, logo, defaults}.
    Json doc_styles();
    // The kind's sample in a look that is not stored, as a PNG data URL.
    std::string style_preview(const Json& doc_type, const Json& style);
    // false for an unknown kind; same is ignored for the invoice.
    bool save_doc_style(const Json& doc_type, const Json& style, bool same);
    // The sample written to zkusebni-doklad-<kind>.pdf and opened; its path.
    std::string print_sample(const Json& doc_type, const Json& style);
    // {ok}: whether a chosen picture became the shop logo.
    Json pick_logo();
    bool remove_logo();

    // ---- Updates (api_updates.cpp) ----
    // {update: false[, error]} or {update: true, version, notes, size}.
    Json update_check();
    bool update_start();
    // {phase, pct, error, version}.
    Json update_progress();
    // now: backup, installer with a restart, the window closed 0.8 s later;
    // otherwise the install waits for the window's closing.
    Json update_install(bool now);
    // The release notes, shown once after an update (or when forced).
    Json whats_new(bool force);
    // The window's closing handler: a deferred install; never keeps the window open.
    void on_closing();

    // ---- Feedback and server housekeeping (api_feedback.cpp) ----
    // Queues a message for the service (kind: bug, idea, question, other),
    // with the last window capture when shot is true; false when refused.
    bool send_feedback(const Json& kind, const Json& text, const Json& contact,
                       const Json& screen, const Json& shot);
    // One contact with the server: profile, queued messages, the day's cloud
    // backup. Answers how many messages the server accepted.
    std::int64_t server_housekeeping();

    // ---- Phone companion (api_mobile.cpp) ----
    // {available: false}, or {available, paired: false, devices: []}, or
    // {available, paired, devices, error: "" or "offline", snap}.
    Json mobile_status();
    // {ok, code, url, qr, expires}, or {ok: false, error}.
    Json mobile_pair();
    bool mobile_pair_cancel();
    Json mobile_revoke(const Json& dev_id);
    Json mobile_reset();
    // One sync cycle now, waiting for a running one first.
    Json mobile_sync_now();
    // The bridge's one phone companion, made at the first call.
    mobile::Mobile& _mob();

    // ---- Links and the parts-car picker (api_links.cpp) ----
    // Every saved link with its host and icon (a data URL, "" without one),
    // favourites first.
    Answer links();
    // {ok, id}, or {ok: false, error} for an address or icon the tab refuses.
    // An icon key that is null or "" removes the icon; no key keeps it.
    Json save_link(const Json& form, std::optional<Id> lid);
    // The site's icon as a data URL; "" whenever none can be had.
    std::string link_icon(const Json& url);
    // A name for the typed address (its host); "" for an invalid one.
    std::string link_suggest(const Json& url);
    // An image file chosen in the open dialog as an icon data URL; "" when
    // there is no window, nothing was chosen or the file is no picture.
    std::string pick_link_icon();
    bool delete_link(Id lid);
    bool favorite_link(Id lid, bool on);
    // "Chrome", "prohlížeč", "test" while TEMDIX_NO_OPEN is "1", or "" for
    // an invalid address.
    std::string open_url(const Json& url);
    // At most six vehicles for a parts search: those the text finds, else
    // those of today's appointments and of the recently opened customers.
    Json parts_cars(const Json& text);

    // ---- Radio (api_radio.cpp) ----
    // {stations, current, volume}: the page's saved list, the current
    // station's id and the volume (60 until one is saved).
    Json radio_state();
    // Stores each of the three that is not null; answers true.
    bool radio_save(const Json& stations, const Json& current, const Json& volume);
    // {ok, items: [{name, stream, page, detail}]} from a typed page or stream
    // address or from the station directory; {ok: false, error} when the
    // radio cannot search or finds nothing.
    Json radio_search(const Json& name, const Json& country, const Json& genre);

private:
    static const bridge::Registry<Api>& registry();

    // Counts one call in from its start to its end; refuses it once closing.
    class RunningCall;
    std::mutex _calls_lock;
    std::condition_variable _calls_ended;
    std::multiset<std::string> _running_calls;  // by method name, for the log
    bool _closing = false;

    Database& _db;
    bool _preview;
    platform::Window* _window = nullptr;
    std::atomic<bool> _install_on_close{false};
    std::optional<std::vector<std::uint8_t>> _shot;

    // -- private to settings and home (api_settings.cpp, api_home.cpp) --
    // Gathers the profile and counts here, uploads them on a thread of their
    // own and returns at once.
    void _push_profile();
    // {name, phone, email, ico, city} from the supplier settings.
    Json _shop_profile();
    // {customers, cars, documents}: active customers and vehicles, every document.
    Json _stats();

    // -- private to documents, mail and looks (api_documents.cpp, api_mail.cpp, api_looks.cpp) --
    // The mailbox from the settings, password opened.
    mailer::Config _mail_cfg();

    // -- private to photos and capture (api_photos.cpp) --
    // _shot is written by one page call and taken by another, on different
    // worker threads: every access goes through these.
    std::mutex _shot_lock;
    void _shot_set(std::vector<std::uint8_t> jpeg);
    void _shot_clear();
    // The picture, leaving none behind, in one step.
    std::optional<std::vector<std::uint8_t>> _shot_take();

    // -- private to cloud, feedback and updates (api_backups.cpp, api_feedback.cpp, api_updates.cpp) --
    // Overlapping housekeeping runs would offer the same messages twice.
    std::mutex _housekeeping_lock;
    cloudbackup::Runs _cloud_runs;
    // File names in dir that count as local backups, newest first.
    static std::vector<std::string> _backup_names(const std::filesystem::path& dir);

    // -- private to the phone companion (api_mobile.cpp) --
    std::mutex _mobile_lock;
    std::shared_ptr<mobile::Mobile> _mobile;
    // The phone, if one was made, its cycles told to end.
    std::shared_ptr<mobile::Mobile> _stop_phone();

    // Declared last, so it goes first: no member a round uses is gone while
    // a round still runs.
    rounds::Rounds _rounds;

    // -- private to links and radio (api_links.cpp, api_radio.cpp) --

    friend void register_customer_methods(bridge::Registry<Api>&);
    friend void register_repair_methods(bridge::Registry<Api>&);
    friend void register_photo_methods(bridge::Registry<Api>&);
    friend void register_backup_methods(bridge::Registry<Api>&);
    friend void register_settings_methods(bridge::Registry<Api>&);
    friend void register_home_methods(bridge::Registry<Api>&);
    friend void register_register_methods(bridge::Registry<Api>&);
    friend void register_document_methods(bridge::Registry<Api>&);
    friend void register_mail_methods(bridge::Registry<Api>&);
    friend void register_look_methods(bridge::Registry<Api>&);
    friend void register_update_methods(bridge::Registry<Api>&);
    friend void register_feedback_methods(bridge::Registry<Api>&);
    friend void register_mobile_methods(bridge::Registry<Api>&);
    friend void register_link_methods(bridge::Registry<Api>&);
    friend void register_radio_methods(bridge::Registry<Api>&);
};

// Each group's source file fills in its own page methods.
void register_customer_methods(bridge::Registry<Api>& r);
void register_repair_methods(bridge::Registry<Api>& r);
void register_photo_methods(bridge::Registry<Api>& r);
void register_backup_methods(bridge::Registry<Api>& r);
void register_settings_methods(bridge::Registry<Api>& r);
void register_home_methods(bridge::Registry<Api>& r);
void register_register_methods(bridge::Registry<Api>& r);
void register_document_methods(bridge::Registry<Api>& r);
void register_mail_methods(bridge::Registry<Api>& r);
void register_look_methods(bridge::Registry<Api>& r);
void register_update_methods(bridge::Registry<Api>& r);
void register_feedback_methods(bridge::Registry<Api>& r);
void register_mobile_methods(bridge::Registry<Api>& r);
void register_link_methods(bridge::Registry<Api>& r);
void register_radio_methods(bridge::Registry<Api>& r);

}  // namespace temdix
