#include "app/shell/api.hpp"

#include <algorithm>
#include <charconv>

#include "app/core/clock.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/phone/mobile.hpp"
#include "app/store/db.hpp"

namespace temdix {
namespace {

// The sentence the page gets for a failure that carries none for the user
// (a library's or SQLite's own words, in English); those go to the log with
// the method's name. What the shop can mend or must know (the store held by
// another program, a full or read-only disk, whose log cannot take the
// details either, the store's file moved away) is said as it is.
ValueError for_page(std::string_view method, const std::exception_ptr& failure) {
    log::error("Volání „" + std::string(method) + "“ selhalo", failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (const auto sentence = db::trouble_sentence(e)) return ValueError(*sentence);
    } catch (...) {
    }
    return ValueError(Api::FAILED);
}

}  // namespace

Api::Api(Database& db, bool preview) : _db(db), _preview(preview) {}

Api::~Api() {
    _rounds.begin_end();
    if (const auto phone = _stop_phone()) phone->stop(std::chrono::minutes(1));
    _rounds.end(std::chrono::minutes(1));
}

void Api::_attach_window(platform::Window* window) { _window = window; }

const bridge::Registry<Api>& Api::registry() {
    static const bridge::Registry<Api> table = [] {
        bridge::Registry<Api> r;
        register_customer_methods(r);
        register_repair_methods(r);
        register_photo_methods(r);
        register_backup_methods(r);
        register_settings_methods(r);
        register_home_methods(r);
        register_register_methods(r);
        register_document_methods(r);
        register_mail_methods(r);
        register_look_methods(r);
        register_update_methods(r);
        register_feedback_methods(r);
        register_mobile_methods(r);
        register_link_methods(r);
        register_radio_methods(r);
        return r;
    }();
    return table;
}

Json Api::call(std::string_view name, const Json& args) { return answer(name, args).json(); }

class Api::RunningCall {
public:
    RunningCall(Api& api, std::string_view name) : api_(api) {
        std::lock_guard lock(api_._calls_lock);
        if (api_._closing) throw ValueError(std::string(CLOSING));
        at_ = api_._running_calls.emplace(name);
    }
    ~RunningCall() {
        std::lock_guard lock(api_._calls_lock);
        api_._running_calls.erase(at_);
        if (api_._running_calls.empty()) api_._calls_ended.notify_all();
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

private:
    Api& api_;
    std::multiset<std::string>::iterator at_;
};

bool Api::_end_calls(std::chrono::milliseconds limit) {
    std::unique_lock lock(_calls_lock);
    _closing = true;
    if (_calls_ended.wait_for(lock, limit, [this] { return _running_calls.empty(); })) return true;
    std::string names;
    for (const std::string& name : _running_calls) names += (names.empty() ? "" : ", ") + name;
    log::warning("Program se zavírá, ačkoli volání stránky ještě běží: " + names +
                 ". Databáze se zavře a program skončí, aniž by doběhla.");
    return false;
}

bool Api::_start_round(std::string name, std::function<void()> body) {
    return _rounds.start(std::move(name), std::move(body));
}

bool Api::_close(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto left_until = [](Clock::time_point until) {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    };
    const auto until = Clock::now() + limit;
    // First of all, so that no round waits on a server while the rest ends.
    _rounds.begin_end();
    _stop_phone();
    // A cloud backup or restore ends first and removes its work; then the
    // page's calls, or a state they stored would keep a file that still
    // shows the old one.
    bool ended = _end_cloud_runs(left_until(until));
    ended = _end_calls(left_until(until)) && ended;
    // Every step of a round ends within moments of the cut, and what a round
    // was to do waits in the store for its next one: the rounds get no more
    // than a moment more, whatever the page's calls left of the limit.
    const auto rounds_until = Clock::now() + ROUNDS_END_WITHIN;
    // Asked again: a page's call may have made the phone meanwhile.
    if (const auto phone = _stop_phone(); phone && !phone->stop(left_until(rounds_until))) {
        log::warning("Program se zavírá, ačkoli synchronizace s telefony ještě běží. "
                     "Databáze se zavře a program skončí, aniž by doběhla.");
        ended = false;
    }
    if (const auto running = _rounds.end(left_until(rounds_until)); !running.empty()) {
        std::string names;
        for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
        log::warning("Program se zavírá, ačkoli práce na pozadí ještě běží: " + names +
                     ". Databáze se zavře a program skončí, aniž by doběhla.");
        ended = false;
    }
    // What still runs may hold the store in a slow write: the close does not
    // wait for it, and the host ends the process at once. SQLite's recovery at
    // the next open takes what that leaves, as after a kill.
    if (ended)
        _db.close();
    else if (!_db.close_unless_held())
        log::warning("Databáze zůstává otevřená: ještě do ní zapisuje práce, která nedoběhla.");
    log::last("Temdix skončil.");
    return ended;
}

Answer Api::answer(std::string_view name, const Json& args) {
    const RunningCall running(*this, name);
    try {
        return registry().answer(*this, name, args);
    } catch (const ValueError&) {
        throw;
    } catch (...) {
        throw for_page(name, std::current_exception());
    }
}

std::vector<std::string> Api::method_names() { return registry().names(); }

namespace api {
namespace {

// A whole decimal number with optional white space around it.
std::optional<long long> whole_number(std::string_view part) {
    const std::string t = text::trim(part);
    if (t.empty() || t.size() > 18) return std::nullopt;
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size() || v < 0) return std::nullopt;
    return v;
}

}  // namespace

std::string _cz(std::string_view iso) {
    const auto d = clock::parse_iso_date(iso);
    if (!d) throw ValueError("„" + std::string(iso) + "“ není platné datum.");
    return std::to_string(static_cast<unsigned>(d->day())) + ". " +
           std::to_string(static_cast<unsigned>(d->month())) + ". " +
           std::to_string(static_cast<int>(d->year()));
}

std::optional<std::string> _iso(const Json& input) {
    const std::string t = text::trim(value::text_or_empty(input));
    if (t.empty()) return std::nullopt;
    if (t.find('-') != std::string::npos) {
        const auto d = clock::parse_iso_date(t);
        return d ? std::optional(clock::iso_date(*d)) : std::nullopt;
    }
    std::string compact;
    for (char c : t)
        if (c != ' ') compact += c;
    std::vector<long long> parts;
    std::size_t start = 0;
    while (start <= compact.size()) {
        const std::size_t dot = std::min(compact.find('.', start), compact.size());
        const std::string_view part(compact.data() + start, dot - start);
        if (!part.empty()) {
            const auto n = whole_number(part);
            if (!n) return std::nullopt;
            parts.push_back(*n);
        }
        start = dot + 1;
    }
    if (parts.size() < 3) return std::nullopt;
    long long year = parts[2];
    if (year <= 99) year += 2000;
    if (year < 1 || year > 9999 || parts[1] < 1 || parts[1] > 12 || parts[0] < 1 || parts[0] > 31)
        return std::nullopt;
    const std::chrono::year_month_day d{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(parts[1])},
                                        std::chrono::day{static_cast<unsigned>(parts[0])}};
    if (!d.ok()) return std::nullopt;
    return clock::iso_date(d);
}

Json refusal(std::string_view error, std::string_view field) {
    Json out{{"ok", false}, {"error", error}};
    if (!field.empty()) out["field"] = field;
    return out;
}

}  // namespace api
}  // namespace temdix
