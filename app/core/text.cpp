/*
 * Converts and inspects UTF-8 text with ICU. Whole-string case mapping goes through
 * icu::UnicodeString under the root locale. The per-code-point routines walk the bytes with next,
 * which reads ill-formed bytes as U+FFFD and still moves on, so no loop stalls on bad input.
 * utf8_sequence and is_utf8 report ill-formed bytes instead of replacing them. Output is either
 * rebuilt with append_utf8 or copied from byte ranges of the input, so well-formed text passes
 * through unchanged.
 */
#include "app/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace temdix::text {
namespace {

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Decodes the code point at byte i and advances i; ill-formed input gives U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    // ICU's macros take int32_t offsets, so the byte index is converted there and back around the
    // read.
    UChar32 c = 0;
    auto idx = static_cast<int32_t>(i);
    // U8_NEXT always moves idx forward by at least one byte while it is below the size, which is
    // what ends every walking loop in this file.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(idx);
    // A negative c is ICU's mark for an ill-formed sequence.
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

}  // namespace

std::string lower(std::string_view s) {
    // The root locale applies no language-specific rules. Full case mapping may change the length,
    // as with ß, which upper case turns into SS.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return to_utf8(u.toLower(icu::Locale::getRoot()));
}

std::string upper(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return to_utf8(u.toUpper(icu::Locale::getRoot()));
}

void append_utf8(std::string& out, char32_t cp) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // The unchecked macro is enough here because buf holds U8_MAX_LENGTH bytes, the most any
    // scalar value needs; the caller must keep to the scalar-value rule.
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, static_cast<UChar32>(cp));
    out.append(buf, static_cast<std::size_t>(n));
}

namespace {

bool is_cased(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED) != 0; }

}  // namespace

// Simple per-code-point mappings keep the count of code points. In "MERCEDES-BENZ", M is titled
// and ERCEDES lowered; the hyphen is not cased, so B is titled again.
std::string title(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool after_cased = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<UChar32>(next(s, i));
        append_utf8(out, static_cast<char32_t>(after_cased ? u_tolower(c) : u_totitle(c)));
        after_cased = is_cased(c);
    }
    return out;
}

// first is taken before next moves i, so only the code point at byte 0 is titled, even a
// non-letter. " škoda" therefore stays " škoda".
std::string capitalize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const bool first = i == 0;
        const auto c = static_cast<UChar32>(next(s, i));
        append_utf8(out, static_cast<char32_t>(first ? u_totitle(c) : u_tolower(c)));
    }
    return out;
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

// begin is the byte where the first non-space starts and end the byte after the last one. An empty
// or all-space text leaves begin at size and end at 0, which gives "".
std::string trim(std::string_view s) {
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (!is_space(next(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

// at is the byte offset before the code point just read, so a word ends exactly where its first
// trailing space begins. The last word is flushed after the loop.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t begin = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const bool space = is_space(next(s, i));
        if (!space && begin == std::string_view::npos) begin = at;
        if (space && begin != std::string_view::npos) {
            out.emplace_back(s.substr(begin, at - begin));
            begin = std::string_view::npos;
        }
    }
    if (begin != std::string_view::npos) out.emplace_back(s.substr(begin));
    return out;
}

// The kept code points are copied as their original bytes. Ill-formed bytes reach drop as U+FFFD
// and are copied unchanged when kept.
std::string without(std::string_view s, const std::function<bool(char32_t)>& drop) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (!drop(next(s, i))) out.append(s.substr(at, i - at));
    }
    return out;
}

std::string cut(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Each ill-formed stretch that next steps over counts as one code point; n of 0 gives "".
    for (std::size_t count = 0; i < s.size() && count < n; ++count) next(s, i);
    return std::string(s.substr(0, i));
}

std::size_t length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) next(s, i);
    return count;
}

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // ICU's reading of one sequence, on at most the bytes it can span, so a
    // text of any length is read alike.
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data() + i);
    // Clamping to U8_MAX_LENGTH bytes keeps the int32_t size small however long s is. i must be
    // below s.size().
    const auto size = static_cast<int32_t>(std::min<std::size_t>(s.size() - i, U8_MAX_LENGTH));
    int32_t n = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, n, size, c);
    return c < 0 ? 0 : static_cast<std::size_t>(n);
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII bytes are always well-formed on their own, so they skip ICU.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t cp = next(s, i);
        // A genuine U+FFFD in the input is its well-formed three bytes EF BF BD and is kept.
        // Anything else that reads as U+FFFD was ill-formed and becomes those three bytes, so
        // "A\xFF" gives "A" followed by EF BF BD.
        if (cp == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += sep;
        out += pieces[i];
    }
    return out;
}

}  // namespace temdix::text
