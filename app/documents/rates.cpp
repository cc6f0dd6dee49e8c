#include "app/documents/rates.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/net/http.hpp"

namespace temdix::rates {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";
constexpr int MAX_AGE_DAYS = 14;

int number(std::string_view digits) {
    int n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "12.1.2026" -> "2026-01-12": day and month of one or two digits, a year of
// four, a real calendar day, nothing else.
std::string iso_date(std::string_view word) {
    const auto p1 = word.find('.');
    const auto p2 = p1 == std::string_view::npos ? p1 : word.find('.', p1 + 1);
    if (p2 == std::string_view::npos) throw ValueError("Kurzovní lístek nezačíná datem.");
    const auto d = word.substr(0, p1), m = word.substr(p1 + 1, p2 - p1 - 1),
               y = word.substr(p2 + 1);
    if (!all_digits(d) || d.size() > 2 || !all_digits(m) || m.size() > 2 || !all_digits(y) ||
        y.size() != 4)
        throw ValueError("Kurzovní lístek nezačíná datem.");
    const std::chrono::year_month_day day{std::chrono::year(number(y)),
                                          std::chrono::month(number(m)),
                                          std::chrono::day(number(d))};
    if (!day.ok()) throw ValueError("Kurzovní lístek nezačíná datem.");
    char out[11];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", number(y), number(m), number(d));
    return out;
}

// Lines at LF, CR LF or CR; a final break makes no empty last line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return out;
}

// Digits with at most one decimal point between digits, not zero, and short
// enough to be a rate: anything else on the line is no rate to offer or keep.
bool positive_decimal(std::string_view rate) {
    const auto point = rate.find('.');
    const auto whole = rate.substr(0, point);
    const auto fraction = point == std::string_view::npos ? std::string_view() : rate.substr(point + 1);
    if (rate.size() > 16 || !all_digits(whole) ||
        (point != std::string_view::npos && !all_digits(fraction)))
        return false;
    return rate.find_first_of("123456789") != std::string_view::npos;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto bar = line.find('|', start);
        out.push_back(line.substr(start, bar - start));
        if (bar == std::string_view::npos) return out;
        start = bar + 1;
    }
}

}  // namespace

EurRate parse_eur(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) throw ValueError("Kurzovní lístek je prázdný.");
    const auto word = text.substr(first, text.find_first_of(BLANKS, first) - first);
    const std::string date = iso_date(word);

    const auto all = lines(text);
    for (std::size_t i = 2; i < all.size(); ++i) {
        const auto f = fields(all[i]);
        if (f.size() != 5) throw ValueError("Kurzovní lístek má nečitelný řádek.");
        if (f[3] == "EUR" && f[2] == "1") {
            std::string rate(f[4]);
            for (char& c : rate)
                if (c == ',') c = '.';
            if (!positive_decimal(rate)) throw ValueError("Kurz eura na lístku není kladné číslo.");
            return {rate, date};
        }
    }
    throw ValueError("Na kurzovním lístku chybí euro");
}

EurRate fetch_eur() {
    const config::Service cnb = config::endpoints().cnb;
    http::Request request;
    request.url = cnb.url + std::string(CNB_PATH);
    request.timeouts = cnb.timeouts;
    request.redirects = http::Redirects::Any;
    request.max_body = http::MiB;
    const http::Response answer = http::send(request);
    if (answer.status >= 400)
        throw std::runtime_error("kurzovní lístek: HTTP " + std::to_string(answer.status));
    // The file is UTF-8 whatever the headers claim.
    EurRate rate = parse_eur(text::valid_utf8(answer.body));
    // A file from the future, or one the bank has not replaced for weeks, is a
    // stale or wrong copy; the last good rate serves better.
    const auto valid = clock::parse_iso_date(rate.date);
    const std::chrono::sys_days today{clock::today()};
    if (!valid || std::chrono::sys_days{*valid} > today ||
        today - std::chrono::sys_days{*valid} > std::chrono::days(MAX_AGE_DAYS))
        throw std::runtime_error("kurzovní lístek má datum " + rate.date);
    return rate;
}

}  // namespace temdix::rates
