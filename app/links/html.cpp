#include "app/links/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/core/text.hpp"
#include "app/links/entity_table.hpp"

namespace temdix::html {
namespace {

// Numeric references to these C1 positions mean the Windows-1252 letters
// that pages written in that code page put there.
constexpr std::array<char32_t, 32> WINDOWS_1252{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// FNV-1a taken one character at a time, so that reading a run of letters
// gives the hash of each of its beginnings on the way.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t fnv(std::uint64_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
}

// The names of the table by their hash, open addressing over four times as
// many slots as names, so that a look-up costs a probe or two and the name's
// own length.
constexpr std::size_t SLOTS = 8192;
static_assert(SLOTS >= 3 * NAMED_REFERENCES.size());
constexpr std::array<std::uint16_t, SLOTS> BY_HASH = [] {
    std::array<std::uint16_t, SLOTS> slots{};
    for (std::size_t k = 0; k < NAMED_REFERENCES.size(); ++k) {
        std::uint64_t hash = FNV_OFFSET;
        for (const char c : NAMED_REFERENCES[k].name) hash = fnv(hash, c);
        std::size_t slot = hash & (SLOTS - 1);
        while (slots[slot] != 0) slot = (slot + 1) & (SLOTS - 1);
        slots[slot] = static_cast<std::uint16_t>(k + 1);
    }
    return slots;
}();

// The longest of the legacy names, those that old pages leave without ";".
constexpr std::size_t LONGEST_LEGACY_NAME = [] {
    std::size_t longest = 0;
    for (const NamedReference& r : NAMED_REFERENCES)
        if (!r.name.ends_with(';')) longest = std::max(longest, r.name.size());
    return longest;
}();

const NamedReference* find_named(std::string_view name, std::uint64_t hash, std::uint64_t& steps) {
    for (std::size_t slot = hash & (SLOTS - 1);; slot = (slot + 1) & (SLOTS - 1)) {
        ++steps;
        if (BY_HASH[slot] == 0) return nullptr;
        const NamedReference& r = NAMED_REFERENCES[BY_HASH[slot] - 1];
        if (r.name.size() != name.size()) continue;
        steps += name.size();
        if (r.name == name) return &r;
    }
}

// A numeric reference at s (just after "&#"); answers the characters used,
// 0 when there is no number.
std::size_t numeric(std::string_view s, std::string& out) {
    const bool hex = !s.empty() && (s[0] == 'x' || s[0] == 'X');
    std::size_t i = hex ? 1 : 0;
    const std::size_t first = i;
    std::uint32_t value = 0;
    bool overflow = false;
    for (int d; i < s.size() && (d = digit_value(s[i], hex)) >= 0; ++i) {
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (value > 0x10FFFF) overflow = true, value = 0x110000;
    }
    if (i == first) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t cp = value;
    if (overflow || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F) cp = WINDOWS_1252[cp - 0x80];
    text::append_utf8(out, cp);
    return i;
}

}  // namespace

std::string unescape(std::string_view text, bool in_attribute) {
    std::uint64_t steps = 0;
    return unescape(text, in_attribute, steps);
}

std::string unescape(std::string_view text, bool in_attribute, std::uint64_t& steps) {
    steps += text.size();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        const std::string_view rest = text.substr(amp + 1);
        if (rest.starts_with('#')) {
            if (const std::size_t used = numeric(rest.substr(1), out)) {
                i = amp + 2 + used;
                continue;
            }
            out += '&';
            i = amp + 1;
            continue;
        }
        // The longest name of the table that the text begins with: the run
        // of letters and digits with its ";", or else the longest beginning
        // of it that is a legacy name, none of which is long.
        std::size_t run = 0;
        std::uint64_t hash = FNV_OFFSET;
        std::array<std::uint64_t, LONGEST_LEGACY_NAME + 1> beginnings{};
        while (run < rest.size() && run < LONGEST_REFERENCE_NAME && is_alnum(rest[run])) {
            hash = fnv(hash, rest[run++]);
            if (run <= LONGEST_LEGACY_NAME) beginnings[run] = hash;
        }
        steps += run;
        const NamedReference* match = nullptr;
        if (run < rest.size() && rest[run] == ';')
            match = find_named(rest.substr(0, run + 1), fnv(hash, ';'), steps);
        for (std::size_t n = std::min(run, LONGEST_LEGACY_NAME); !match && n > 0; --n)
            match = find_named(rest.substr(0, n), beginnings[n], steps);
        const bool legacy_in_attribute = match && in_attribute && !match->name.ends_with(';') &&
                                         match->name.size() < rest.size() &&
                                         (rest[match->name.size()] == '=' ||
                                          is_alnum(rest[match->name.size()]));
        if (!match || legacy_in_attribute) {
            out += '&';
            i = amp + 1;
            continue;
        }
        out.append(match->text);
        i = amp + 1 + match->name.size();
    }
    return out;
}

}  // namespace temdix::html
