// Response bodies as text, for the icon search and the radio alike.

#include <gmime/gmime.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/gmime.hpp"
#include "app/core/text.hpp"
#include "app/links/links.hpp"

namespace temdix::links {
namespace {

// The charset parameter of a Content-Type value, "" without one. GMime reads
// the parameters as mail and HTTP write them: quoted values, RFC 2231
// continuations and charsets.
std::string declared_charset(std::string_view content_type) {
    if (content_type.find(';') == std::string_view::npos) return {};
    gmime::ready();
    const std::string value(content_type);
    std::unique_ptr<GMimeContentType, decltype(&g_object_unref)> type(
        g_mime_content_type_parse(nullptr, value.c_str()), g_object_unref);
    if (!type) return {};
    const char* charset = g_mime_content_type_get_parameter(type.get(), "charset");
    return charset ? text::trim(charset) : std::string();
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A name the decoder knows, else "". A page read as ASCII that calls itself
// UTF-16 is not UTF-16.
std::string known_charset(const std::string& name) {
    if (name.empty()) return {};
    if (text::lower(name).starts_with("utf-16")) return "UTF-8";
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (converter) ucnv_close(converter);
    return U_SUCCESS(status) && converter ? name : std::string();
}

// The encoding a label names, without the white space around it; "" for a
// label the decoder does not know.
std::string encoding_of(std::string_view label) {
    while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
    std::string name(label);
    for (char& c : name) c = ascii_lower(c);
    if (name == "x-user-defined") return "windows-1252";
    return known_charset(name);
}

// The encoding named after "charset" in a meta element's content, "" when it
// names none the decoder knows.
std::string content_charset(std::string_view content) {
    std::string folded(content);
    for (char& c : folded) c = ascii_lower(c);
    std::size_t pos = 0;
    while ((pos = folded.find("charset", pos)) != std::string::npos) {
        pos += 7;
        while (pos < content.size() && ascii_space(content[pos])) ++pos;
        if (pos >= content.size() || content[pos] != '=') continue;
        ++pos;
        while (pos < content.size() && ascii_space(content[pos])) ++pos;
        if (pos >= content.size()) return {};
        const char quote = content[pos];
        if (quote == '"' || quote == '\'') {
            const std::size_t end = content.find(quote, pos + 1);
            return end == std::string_view::npos
                       ? std::string()
                       : encoding_of(content.substr(pos + 1, end - pos - 1));
        }
        const std::size_t end = content.find_first_of("\t\n\f\r ;", pos);
        return encoding_of(content.substr(pos, end == std::string_view::npos ? end : end - pos));
    }
    return {};
}

// The page's first KiB read the way an HTML parser reads it for the encoding
// it declares before parsing: comments, the attributes of other tags and
// markup declarations are passed over as a parser would, so a "<meta" inside
// them is no meta element. Running out of bytes anywhere ends it with none.
class Prescan {
  public:
    explicit Prescan(std::string_view body) : s_(body.substr(0, 1024)) {}

    // The known encoding the page declares, "" when it declares none.
    std::string charset() {
        try {
            for (; pos_ < s_.size(); ++pos_) {
                if (s_.substr(pos_).starts_with("<!--")) {
                    // The dashes that close it may be those that opened it.
                    const std::size_t end = s_.find("-->", pos_ + 2);
                    if (end == std::string_view::npos) return {};
                    pos_ = end + 2;
                } else if (is_meta()) {
                    pos_ += 5;
                    if (std::string found = meta(); !found.empty()) return found;
                } else if (at(pos_) == '<' &&
                           (ascii_letter(peek(pos_ + 1)) ||
                            (peek(pos_ + 1) == '/' && ascii_letter(peek(pos_ + 2))))) {
                    while (!ascii_space(at(pos_)) && at(pos_) != '>') ++pos_;
                    while (attribute()) {
                    }
                } else if (at(pos_) == '<' && (peek(pos_ + 1) == '!' || peek(pos_ + 1) == '/' ||
                                               peek(pos_ + 1) == '?')) {
                    pos_ = s_.find('>', pos_ + 1);
                    if (pos_ == std::string_view::npos) return {};
                }
            }
        } catch (const RanOut&) {
        }
        return {};
    }

  private:
    struct RanOut {};

    char at(std::size_t i) const {
        if (i >= s_.size()) throw RanOut{};
        return s_[i];
    }
    char peek(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

    bool is_meta() const {
        static constexpr std::string_view META = "<meta";
        if (pos_ + META.size() >= s_.size()) return false;
        for (std::size_t k = 0; k < META.size(); ++k)
            if (ascii_lower(s_[pos_ + k]) != META[k]) return false;
        const char after = s_[pos_ + META.size()];
        return ascii_space(after) || after == '/';
    }

    // A meta element's attributes, up to its end: the encoding it declares,
    // or "" when it declares none the decoder knows (the prescan goes on).
    std::string meta() {
        std::vector<std::string> seen;
        bool got_pragma = false;
        enum class Pragma { Unset, Needed, NotNeeded } need_pragma = Pragma::Unset;
        std::optional<std::string> charset;  // "": named, but not known
        while (auto a = attribute()) {
            auto& [name, value] = *a;
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            if (name == "http-equiv") {
                if (value == "content-type") got_pragma = true;
            } else if (name == "content") {
                std::string found = content_charset(value);
                if (!found.empty() && !charset) {
                    charset = std::move(found);
                    need_pragma = Pragma::Needed;
                }
            } else if (name == "charset") {
                charset = encoding_of(value);
                need_pragma = Pragma::NotNeeded;
            }
        }
        if (need_pragma == Pragma::Unset || (need_pragma == Pragma::Needed && !got_pragma))
            return {};
        return charset.value_or("");
    }

    // One attribute of a tag, name and value in ASCII lower case; none at the
    // tag's ">".
    std::optional<std::pair<std::string, std::string>> attribute() {
        while (ascii_space(at(pos_)) || at(pos_) == '/') ++pos_;
        if (at(pos_) == '>') return std::nullopt;
        std::pair<std::string, std::string> a;
        auto& [name, value] = a;
        for (;; ++pos_) {
            const char c = at(pos_);
            if (c == '=' && !name.empty()) break;
            if (ascii_space(c)) {
                while (ascii_space(at(pos_))) ++pos_;
                if (at(pos_) != '=') return a;
                break;
            }
            if (c == '/' || c == '>') return a;
            name += ascii_lower(c);
        }
        ++pos_;  // the "="
        while (ascii_space(at(pos_))) ++pos_;
        const char first = at(pos_);
        if (first == '"' || first == '\'') {
            while (at(++pos_) != first) value += ascii_lower(at(pos_));
            ++pos_;
            return a;
        }
        if (first == '>') return a;
        for (; !ascii_space(at(pos_)) && at(pos_) != '>'; ++pos_) value += ascii_lower(at(pos_));
        return a;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

std::string detected_charset(std::string_view body) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(
        uchardet_new(), uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), body.data(), body.size()) != 0) return {};
    uchardet_data_end(detector.get());
    std::string charset = uchardet_get_charset(detector.get());
    // Czech text in windows-1250 often passes for ISO-8859-2, but its
    // letters Š, Ť, Ž, š, ť, ž then land on control characters.
    if (text::lower(charset) == "iso-8859-2" &&
        std::any_of(body.begin(), body.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x80 && u <= 0x9F;
        }))
        charset = "windows-1250";
    return charset;
}

constexpr std::pair<std::string_view, std::string_view> BYTE_ORDER_MARKS[] = {
    {"\xef\xbb\xbf", "UTF-8"}, {"\xfe\xff", "UTF-16BE"}, {"\xff\xfe", "UTF-16LE"}};

// Every byte that does not decode stands as one U+FFFD, whatever the
// converter would substitute on its own.
void replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                 UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) return;
    *error = U_ZERO_ERROR;
    const UChar fffd = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, error);
}

std::string latin1(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char ch : body) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            text::append_utf8(out, c);
        }
    }
    return out;
}

std::string decoded(std::string_view body, const std::string& charset) {
    const std::string name = text::lower(charset);
    if (name == "utf-8" || name == "utf8") return text::valid_utf8(body);
    if (name == "iso-8859-1" || name == "latin-1" || name == "latin1") return latin1(body);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status),
                                                                 ucnv_close);
    if (U_FAILURE(status) || !converter) return text::valid_utf8(body);
    ucnv_setToUCallBack(converter.get(), replacement, nullptr, nullptr, nullptr, &status);
    const icu::UnicodeString u(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
    if (U_FAILURE(status)) return text::valid_utf8(body);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string response_text(std::string_view body, std::string_view content_type) {
    if (body.empty()) return {};
    const std::string type = text::lower(content_type);
    const bool page = type.empty() || type.find("html") != std::string::npos;
    // A page's byte-order mark names its encoding before the server or the
    // page itself does, as browsers read it.
    if (page)
        for (const auto& [mark, charset] : BYTE_ORDER_MARKS)
            if (body.starts_with(mark))
                return decoded(body.substr(mark.size()), std::string(charset));
    std::string charset = declared_charset(content_type);
    // A page without a declared charset usually names its own.
    if (charset.empty() && page) charset = Prescan(body).charset();
    if (charset.empty()) {
        if (type.find("text") != std::string::npos) charset = "ISO-8859-1";
        else if (type.find("application/json") != std::string::npos) charset = "UTF-8";
        else charset = detected_charset(body);
    }
    return decoded(body, charset.empty() ? std::string("UTF-8") : charset);
}

}  // namespace temdix::links
