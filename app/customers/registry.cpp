/*
 * Asks the vehicle register's technical-data endpoint by VIN with the shop's key and turns the
 * answer into the vehicle form's fields. lookup cleans the key, and _request runs _attempt,
 * running it again after each configured delay while the answer stays "bad-key". _attempt maps the
 * HTTP status and the register's Message to a status word. On "ok", parse reads the record's Czech
 * field names through the formatting helpers. test_key goes through the same request path with a
 * fixed VIN, and for it "not-found" means the key was accepted.
 */
#include "app/customers/registry.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/core/clock.hpp"
#include "app/core/decimal.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/net/http.hpp"

namespace temdix::registry {
namespace {

constexpr std::string_view PATH = "/api/vehicletechnicaldata/v2";
constexpr std::size_t MESSAGE_IN_LOG = 200;

Answer answer(std::string status) {
    return {std::move(status), Json::object()};
}

// Texts and numbers as text; null, false and other shapes: "".
std::string as_text(const Json& v) {
    return v.is_string() || v.is_number() || v.is_boolean() ? value::text_or_empty(v) : "";
}

// A field as text: texts and numbers; missing, null, false and other shapes: "".
std::string field(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? "" : as_text(*it);
}

// The register's message as the log may hold it: one line, 200 characters,
// and never the key, should the register echo it.
std::string loggable(std::string message, std::string_view key) {
    if (!key.empty())
        for (std::size_t at; (at = message.find(key)) != std::string::npos;)
            message.replace(at, key.size(), "…");
    std::erase_if(message, [](char c) { return c == '\r' || c == '\n'; });
    return text::cut(message, MESSAGE_IN_LOG);
}

}  // namespace

std::string API_URL() {
    return config::endpoints().rsv.url + std::string(PATH);
}
config::Timeouts TIMEOUT() {
    return config::endpoints().rsv.timeouts;
}
std::vector<std::chrono::milliseconds> RETRY_DELAYS() {
    return config::endpoints().rsv.retry_delays;
}

std::string clean_key(std::string_view key) {
    std::string out;
    // 0x21–0x7E also drops the plain space, so a key pasted as "ab cd\n" becomes "abcd"; every
    // byte of a multi-byte character goes as well.
    for (const char c : key)
        if (c >= 0x21 && c <= 0x7E) out += c;
    return out;
}

std::string nice_make(const Json& value) {
    const std::string trimmed = text::trim(as_text(value));
    const std::string upper = text::upper(trimmed);
    // Listed short makes stay upper-case ("bmw " gives "BMW"); any other make goes through
    // text::title.
    for (const auto make : UPPERCASE_MAKES)
        if (upper == make) return upper;
    return text::title(trimmed);
}

std::string nice_model(const Json& value) {
    std::vector<std::string> words;
    for (const auto& word : text::words(as_text(value))) {
        // Words holding a digit are upper-cased ("a4" gives "A4"); the others are only
        // capitalized.
        const bool digit = word.find_first_of("0123456789") != std::string::npos;
        words.push_back(digit ? text::upper(word) : text::capitalize(word));
    }
    return text::join(words, " ");
}

std::string fuel_name(const Json& value) {
    static constexpr std::pair<std::string_view, std::string_view> MARKERS[] = {
        {"BA", "benzin"}, {"NM", "nafta"}, {"NAFTA", "nafta"},
        {"LPG", "LPG"},   {"CNG", "CNG"},  {"ELEKTR", "elektro"},
    };
    const std::string s = as_text(value);
    const std::string upper = text::upper(s);
    std::vector<std::string> names;
    // Each marker is a substring test on the upper-cased text, and names follow MARKERS' order,
    // not the text's: "LPG+BA" gives "benzin + LPG". "NM" and "NAFTA" both name "nafta", which the
    // duplicate check keeps once.
    for (const auto& [marker, name] : MARKERS)
        if (upper.find(marker) != std::string::npos &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
    // With no marker found, the register's own text is shown trimmed and lower-cased.
    if (names.empty()) return text::lower(text::trim(s));
    return text::join(names, " + ");
}

std::string engine_text(std::optional<double> displacement_ccm, std::string_view fuel,
                        std::optional<double> power_kw) {
    std::string first;
    // Cubic centimetres become litres with one decimal place (1968 ccm is 1.968 before
    // formatting). A missing or zero displacement or power drops its part, and ", " joins whatever
    // parts remain.
    if (displacement_ccm && *displacement_ccm != 0) first = decimal::fixed(*displacement_ccm / 1000, 1);
    if (!fuel.empty()) first = first.empty() ? std::string(fuel) : first + " " + std::string(fuel);
    std::vector<std::string> parts;
    if (!first.empty()) parts.push_back(first);
    if (power_kw && *power_kw != 0) parts.push_back(decimal::general(*power_kw) + " kW");
    return text::join(parts, ", ");
}

std::optional<double> _number(std::string_view text) {
    // Only the text before the first '/' counts, and a decimal comma becomes a point, so
    // "1968/2000" reads 1968 and "85,5" reads 85.5.
    std::string s(text.substr(0, text.find('/')));
    std::replace(s.begin(), s.end(), ',', '.');
    const std::optional<double> d = decimal::read(s);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::string _tyres(const Json& value) {
    const std::string s = as_text(value);
    std::vector<std::string> tyres;
    std::size_t begin = 0;
    // The <= also reads the text after the last ';', or the whole text when there is none; an
    // empty text gives one empty entry, which is skipped.
    while (begin <= s.size()) {
        std::size_t end = s.find(';', begin);
        if (end == std::string::npos) end = s.size();
        std::string_view entry(s.data() + begin, end - begin);
        // Everything from "/ " on in an entry is dropped, and repeats are kept once, so two axles
        // on the same tyre give one entry.
        entry = entry.substr(0, entry.find("/ "));
        const std::string tyre = text::trim(entry);
        if (!tyre.empty() && std::find(tyres.begin(), tyres.end(), tyre) == tyres.end())
            tyres.push_back(tyre);
        begin = end + 1;
    }
    return text::join(tyres, " + ");
}

std::string _date(const Json& value) {
    // Only the first ten characters count, so "2019-05-14T00:00:00" gives "2019-05-14"; a shorter
    // text or an impossible date gives "".
    const std::string day = text::cut(as_text(value), 10);
    return day.size() == 10 && clock::parse_iso_date(day) ? day : "";
}

Json parse(const Json& record) {
    // A record that is not an object is read as empty: every text field is "" and year is null.
    const Json& r = record.is_object() ? record : Json::object();
    const Json none;
    const auto at = [&](std::string_view key) -> const Json& {
        const auto it = r.find(key);
        return it == r.end() ? none : *it;
    };
    const auto number = [&](std::string_view key) { return _number(field(r, key)); };
    const std::string first = _date(at("DatumPrvniRegistrace"));
    Json year;
    // The year is taken from the first registration date, which has already been checked, so stoi
    // always gets four digits; without a date year stays JSON null.
    if (!first.empty()) year = std::stoi(first.substr(0, 4));

    Json out = Json::object();
    out["make"] = nice_make(at("TovarniZnacka"));
    out["model"] = nice_model(at("ObchodniOznaceni"));
    out["year"] = year;
    out["engine"] =
        engine_text(number("MotorZdvihObjem"), fuel_name(at("Palivo")), number("MotorMaxVykon"));
    out["engine_code"] = text::trim(field(r, "MotorTyp"));
    out["color"] = text::capitalize(text::trim(field(r, "VozidloKaroserieBarva")));
    out["body"] = text::capitalize(text::trim(field(r, "KaroserieDruh")));
    out["tyres"] = _tyres(at("NapravyPneuRafky"));
    out["first_registration"] = first;
    out["stk_until"] = _date(at("PravidelnaTechnickaProhlidkaDo"));
    return out;
}

Answer _attempt(std::string_view vin, std::string_view key) {
    http::Request request;
    request.url = API_URL() + "?vin=" + http::form_encode(vin);
    request.headers = {{"API_KEY", std::string(key), true}, {"Accept", "application/json"}};
    request.timeouts = TIMEOUT();
    request.redirects = http::Redirects::SameOrigin;
    request.max_body = 1 * http::MiB;

    http::Response response;
    try {
        response = http::send(request);
    } catch (const http::Failure& e) {
        log::warning("Registr nedostupný: " + e.kind());
        return answer("offline");
    }
    Json body = Json::object();
    try {
        // A body that fails to parse, or parses to a non-object, is read as an empty object, so
        // the status alone decides.
        if (!response.body.empty()) body = http::parse_json(response.body);
    } catch (const http::Failure&) {
    }
    if (!body.is_object()) body = Json::object();
    const std::string message = field(body, "Message");
    const int status = response.status;

    // The limit is recognised by 429 or by the register's Czech message, and it is checked before
    // the key errors, so a throttled request is never reported as a refused key.
    if (status == 429 || message.find("maximální počet") != std::string::npos)
        return answer("limit");
    if (status == 401 || status == 403) {
        log::warning("Registr klíč nepřijal: HTTP " + std::to_string(status) + ", " +
                     loggable(message, key));
        return answer("bad-key");
    }
    if (status == 200) {
        const auto data = body.find("Data");
        // With 200, a truthy object Data is the record; a truthy non-object Data, or a missing or
        // falsy one, ends as "not-found".
        if (data != body.end() && value::truthy(*data))
            return data->is_object() ? Answer{"ok", *data} : answer("not-found");
    }
    if (status == 200 || status == 404) return answer("not-found");
    log::warning("Registr vrátil HTTP " + std::to_string(status) + ", " + loggable(message, key));
    return answer("offline");
}

Answer _request(std::string_view vin, std::string_view key) {
    Answer result = _attempt(vin, key);
    for (const auto delay : RETRY_DELAYS()) {
        // Only "bad-key" is retried, once per configured delay, so two delays allow at most three
        // attempts. Any other answer ends the loop, and each wait blocks the calling thread.
        if (result.first != "bad-key") break;
        std::this_thread::sleep_for(delay);
        result = _attempt(vin, key);
    }
    return result;
}

Answer lookup(std::string_view vin, std::string_view key) {
    const std::string cleaned = clean_key(key);
    if (cleaned.empty()) return answer("no-key");
    auto [status, data] = _request(vin, cleaned);
    // A non-ok answer drops whatever came back and carries an empty object.
    if (status != "ok") return answer(std::move(status));
    return {"ok", parse(data)};
}

std::string test_key(std::string_view key) {
    // No empty-key check is made here, so an empty cleaned key is still sent; rsv_test filters
    // that case before calling.
    const std::string status = _request(KEY_TEST_VIN, clean_key(key)).first;
    // The register not knowing the test VIN still shows that it accepted the key.
    return status == "not-found" ? "ok" : status;
}

}  // namespace temdix::registry
