/*
 * Fetches one company record from the ARES register by its eight-digit ID and reshapes it into the
 * customer form's fields. lookup strips the typed ID to its digits and fills them into the record
 * path on the configured base address. It sends a JSON GET with same-origin redirects only and a 1
 * MiB body limit, then maps the HTTP outcome to a status word. The helpers read the record
 * leniently: field_text and number turn missing or oddly typed values into "", and join glues
 * address parts while skipping empty ones.
 */
#include "app/customers/ares.hpp"

#include <cmath>

#include "app/core/config.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/net/http.hpp"

namespace temdix::ares {
namespace {

constexpr std::string_view PATH = "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/{}";

std::pair<std::string, Json> answer(std::string status) {
    return {std::move(status), Json::object()};
}

std::pair<std::string, Json> unreachable(const std::string& kind) {
    log::warning("ARES nedostupný: " + kind);
    return answer("offline");
}

// A text field; missing, null or of another type: "".
std::string field_text(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// A whole number as decimal text; missing, zero or anything else: "".
// The register sometimes sends a building number as text: that is used
// trimmed, and a text of zeros alone is a zero like the number.
std::string number(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end()) return "";
    if (it->is_string()) {
        std::string t = text::trim(it->get_ref<const std::string&>());
        return t.find_first_not_of('0') == std::string::npos ? "" : t;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>() == 0 ? "" : value::text_of(*it);
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Infinite, fractional or huge floats give "": 12.0 gives "12", 12.5 gives "". The 1e15
        // bound keeps the cast inside int64.
        if (!std::isfinite(d) || d == 0 || d != std::trunc(d) || std::fabs(d) > 1e15) return "";
        return std::to_string(static_cast<std::int64_t>(d));
    }
    return "";
}

std::string join(const std::string& a, std::string_view glue, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + std::string(glue) + b;
}

}  // namespace

std::string URL() {
    return config::endpoints().ares.url + std::string(PATH);
}

std::pair<std::string, Json> lookup(std::string_view ico) {
    std::string digits;
    // Every non-digit is dropped, so "123 45 678" is asked as 12345678, while nine digits are
    // refused.
    for (const char c : ico)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() != 8) return answer("bad-ico");

    const config::Service service = config::endpoints().ares;
    http::Request request;
    std::string url = URL();
    // PATH holds one "{}", and the digits replace it.
    url.replace(url.find("{}"), 2, digits);
    request.url = std::move(url);
    request.headers = {{"Accept", "application/json"}};
    request.timeouts = service.timeouts;
    request.redirects = http::Redirects::SameOrigin;
    request.max_body = 1 * http::MiB;

    Json record;
    try {
        const http::Response response = http::send(request);
        // 400 and 404 both mean an unknown ID; any other status outside 2xx reports "offline"
        // without a log line.
        if (response.status == 400 || response.status == 404) return answer("not-found");
        if (response.status < 200 || response.status >= 300) return answer("offline");
        record = http::parse_json(response.body);
    } catch (const http::Failure& e) {
        return unreachable(e.kind());
    }
    // Valid JSON that is not an object, such as an array, is logged as a "json" failure and
    // reported as offline.
    if (!record.is_object()) return unreachable("json");
    Json office = Json::object();
    // A missing or falsy sidlo leaves an empty office, so every address field comes out ""; a
    // truthy non-object sidlo makes the whole record unusable.
    if (const auto it = record.find("sidlo"); it != record.end() && value::truthy(*it)) {
        if (!it->is_object()) return unreachable("json");
        office = *it;
    }

    const std::string numbers =
        join(number(office, "cisloDomovni"), "/", number(office, "cisloOrientacni"));
    std::string street = field_text(office, "nazevUlice");
    // Places without street names fall back to the name of the part of the municipality, followed
    // by the house numbers as usual.
    if (street.empty()) street = field_text(office, "nazevCastiObce");
    std::string zip;
    if (const auto it = office.find("psc"); it != office.end()) {
        // A numeric psc goes through number(), so 11000 becomes "11000" and 0 becomes "".
        zip = it->is_string() ? it->get<std::string>() : number(office, "psc");
    }
    // A five-character zip is split 3+2: "11000" becomes "110 00". head.size() is the byte length
    // of the cut part, so the rest starts right after it.
    if (text::length(zip) == 5) {
        const std::string head = text::cut(zip, 3);
        zip = head + " " + zip.substr(head.size());
    }

    Json data = Json::object();
    data["name"] = field_text(record, "obchodniJmeno");
    data["ico"] = digits;
    data["dic"] = field_text(record, "dic");
    // Street, then the building numbers joined by "/": "Dlouhá" with 12 and 3 gives "Dlouhá 12/3".
    // Without a street the numbers stand alone, and without numbers the street stands alone.
    data["street"] = join(street, " ", numbers);
    data["zip"] = zip;
    data["city"] = field_text(office, "nazevObce");
    return {"ok", std::move(data)};
}

}  // namespace temdix::ares
