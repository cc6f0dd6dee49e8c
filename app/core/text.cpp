#include "app/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace temdix::text {
namespace {

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Decodes the code point at byte i and advances i; ill-formed input gives U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    auto idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(idx);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

}  // namespace

std::string lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return to_utf8(u.toLower(icu::Locale::getRoot()));
}

std::string upper(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return to_utf8(u.toUpper(icu::Locale::getRoot()));
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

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
    for (std::size_t count = 0; i < s.size() && count < n; ++count) next(s, i);
    return std::string(s.substr(0, i));
}

std::size_t length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) next(s, i);
    return count;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t cp = next(s, i);
        if (cp == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    return out;
}

}  // namespace temdix::text
