#include "app/links/html.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// FNV-1a taken one character at a time, so that a run of letters is hashed
// as it is read.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t fnv(std::uint64_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
}

// The names of the table by their hash, open addressing over 3.67 times as
// many slots as names. Each slot keeps the top bits of its name's hash, so
// that a look-up compares names only where those meet: it costs a step a
// slot it goes over, and a text can be made to go over the longest run of
// full slots, but not to be compared with the names on the way.
struct Slot {
    std::uint16_t place = 0;  // in the table, plus one; 0 for an empty slot
    std::uint16_t check = 0;  // the top bits of the name's hash
};
constexpr std::size_t SLOTS = 8192;
static_assert(SLOTS >= 3 * NAMED_REFERENCES.size());
constexpr std::uint16_t check_of(std::uint64_t hash) { return static_cast<std::uint16_t>(hash >> 48); }
constexpr std::array<Slot, SLOTS> BY_HASH = [] {
    std::array<Slot, SLOTS> slots{};
    for (std::size_t k = 0; k < NAMED_REFERENCES.size(); ++k) {
        std::uint64_t hash = FNV_OFFSET;
        for (const char c : NAMED_REFERENCES[k].name) hash = fnv(hash, c);
        std::size_t slot = hash & (SLOTS - 1);
        while (slots[slot].place != 0) slot = (slot + 1) & (SLOTS - 1);
        slots[slot] = {static_cast<std::uint16_t>(k + 1), check_of(hash)};
    }
    return slots;
}();

const NamedReference* find_named(std::string_view name, std::uint64_t hash, std::uint64_t& steps) {
    for (std::size_t slot = hash & (SLOTS - 1);; slot = (slot + 1) & (SLOTS - 1)) {
        ++steps;
        if (BY_HASH[slot].place == 0) return nullptr;
        if (BY_HASH[slot].check != check_of(hash)) continue;
        const NamedReference& r = NAMED_REFERENCES[BY_HASH[slot].place - 1];
        steps += name.size();
        if (r.name == name) return &r;
    }
}

// The longest of the legacy names, those that old pages leave without ";".
constexpr std::size_t LONGEST_LEGACY_NAME = [] {
    std::size_t longest = 0;
    for (const NamedReference& r : NAMED_REFERENCES)
        if (!r.name.ends_with(';')) longest = std::max(longest, r.name.size());
    return longest;
}();

// The shortest name that ends in ";", itself included: a shorter run of
// letters before a ";" is looked up in no table.
constexpr std::size_t SHORTEST_NAME = [] {
    std::size_t shortest = LONGEST_REFERENCE_NAME;
    for (const NamedReference& r : NAMED_REFERENCES)
        if (r.name.ends_with(';')) shortest = std::min(shortest, r.name.size());
    return shortest;
}();

// The legacy names as a tree of their beginnings: a text's longest legacy
// name is found in one walk over its letters that stops at the first letter
// no legacy name goes on with, a step a letter, where looking up each of its
// beginnings in the table above would pay each look-up's probes, and a text
// can be made whose every beginning meets a long run of full slots. A node
// knows which letters and digits go on from it, one bit each, and where its
// first child is; the children lie together in the order of those bits.
constexpr int letter_place(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return c - 'a' + 36;
}
struct LegacyNode {
    std::uint64_t next = 0;     // a bit for each letter that goes on from here
    std::uint16_t first = 0;    // the first child's place
    std::uint16_t name = 0;     // the legacy name that ends here, its place plus one
    std::uint16_t of = 0;       // a name this node begins, its place
    std::uint16_t length = 0;   // how much of it the node is
};
constexpr std::size_t LEGACY_NAMES = [] {
    std::size_t n = 0;
    for (const NamedReference& r : NAMED_REFERENCES) n += r.name.ends_with(';') ? 0 : 1;
    return n;
}();
constexpr std::array<std::uint16_t, LEGACY_NAMES> LEGACY_PLACES = [] {
    std::array<std::uint16_t, LEGACY_NAMES> places{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < NAMED_REFERENCES.size(); ++k)
        if (!NAMED_REFERENCES[k].name.ends_with(';')) places[n++] = static_cast<std::uint16_t>(k);
    return places;
}();
// The table is sorted, so each legacy name adds the beginnings it does not
// share with the one before it.
constexpr std::size_t LEGACY_BEGINNINGS = [] {
    std::size_t n = 1;
    std::string_view before;
    for (const std::uint16_t k : LEGACY_PLACES) {
        const std::string_view name = NAMED_REFERENCES[k].name;
        std::size_t shared = 0;
        while (shared < name.size() && shared < before.size() && name[shared] == before[shared]) ++shared;
        n += name.size() - shared;
        before = name;
    }
    return n;
}();
constexpr std::array<LegacyNode, LEGACY_BEGINNINGS> LEGACY = [] {
    std::array<LegacyNode, LEGACY_BEGINNINGS> nodes{};
    std::size_t made = 1;  // the root, the empty beginning, is nodes[0]
    for (std::size_t at = 0; at < made; ++at) {
        LegacyNode& node = nodes[at];
        const std::string_view beginning = NAMED_REFERENCES[node.of].name.substr(0, node.length);
        std::array<std::uint16_t, 62> by_letter{};  // a name going on with it, its place plus one
        for (const std::uint16_t k : LEGACY_PLACES) {
            const std::string_view name = NAMED_REFERENCES[k].name;
            if (!name.starts_with(beginning)) continue;
            if (name.size() == beginning.size()) node.name = static_cast<std::uint16_t>(k + 1);
            else if (by_letter[letter_place(name[beginning.size()])] == 0)
                by_letter[letter_place(name[beginning.size()])] = static_cast<std::uint16_t>(k + 1);
        }
        node.first = static_cast<std::uint16_t>(made);
        for (std::size_t l = 0; l < by_letter.size(); ++l) {
            if (by_letter[l] == 0) continue;
            node.next |= std::uint64_t{1} << l;
            nodes[made].of = static_cast<std::uint16_t>(by_letter[l] - 1);
            nodes[made].length = static_cast<std::uint16_t>(node.length + 1);
            ++made;
        }
    }
    return nodes;
}();

// The longest legacy name that text, letters and digits, begins with.
const NamedReference* longest_legacy(std::string_view text, std::uint64_t& steps) {
    const NamedReference* longest = nullptr;
    const LegacyNode* node = &LEGACY[0];
    for (const char c : text) {
        const std::uint64_t bit = std::uint64_t{1} << letter_place(c);
        ++steps;
        if ((node->next & bit) == 0) break;
        node = &LEGACY[node->first + static_cast<std::size_t>(std::popcount(node->next & (bit - 1)))];
        if (node->name != 0) longest = &NAMED_REFERENCES[node->name - 1];
    }
    return longest;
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
        // of letters and digits with its ";", or else the longest legacy name
        // it begins with, none of which is long.
        std::size_t run = 0;
        std::uint64_t hash = FNV_OFFSET;
        while (run < rest.size() && run < LONGEST_REFERENCE_NAME && is_alnum(rest[run]))
            hash = fnv(hash, rest[run++]);
        steps += run;
        const NamedReference* match = nullptr;
        if (run + 1 >= SHORTEST_NAME && run < rest.size() && rest[run] == ';')
            match = find_named(rest.substr(0, run + 1), fnv(hash, ';'), steps);
        if (!match) match = longest_legacy(rest.substr(0, std::min(run, LONGEST_LEGACY_NAME)), steps);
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
