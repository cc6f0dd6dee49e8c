// Response bodies as text, for the icon search and the radio alike.

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/core/text.hpp"
#include "app/links/links.hpp"

namespace temdix::links {
namespace {

// The charset parameter of a Content-Type value, "" without one.
std::string declared_charset(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        std::string param = text::trim(content_type.substr(at + 1, next - at - 1));
        const std::size_t eq = param.find('=');
        if (eq != std::string::npos && text::lower(text::trim(param.substr(0, eq))) == "charset") {
            std::string value = text::trim(param.substr(eq + 1));
            while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.pop_back();
            return value;
        }
        at = next;
    }
    return {};
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The attributes of one tag from just after its name up to its ">", names in
// lower case, quotes removed; pos ends after the tag.
std::vector<std::pair<std::string, std::string>> tag_attributes(std::string_view html,
                                                                std::size_t& pos) {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos < html.size()) {
        while (pos < html.size() && (ascii_space(html[pos]) || html[pos] == '/')) ++pos;
        if (pos >= html.size() || html[pos] == '>') break;
        const std::size_t name_start = pos;
        while (pos < html.size() && !ascii_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
               html[pos] != '/')
            ++pos;
        std::string name = text::lower(html.substr(name_start, pos - name_start));
        while (pos < html.size() && ascii_space(html[pos])) ++pos;
        std::string value;
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && ascii_space(html[pos])) ++pos;
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                const char quote = html[pos++];
                const std::size_t end = std::min(html.find(quote, pos), html.size());
                value = html.substr(pos, end - pos);
                pos = std::min(end + 1, html.size());
            } else {
                const std::size_t start = pos;
                while (pos < html.size() && !ascii_space(html[pos]) && html[pos] != '>') ++pos;
                value = html.substr(start, pos - start);
            }
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// The charset a page names for itself in a meta element of its first
// KiB: <meta charset=...>, or an http-equiv Content-Type with a charset.
// Comments are passed over; "" when there is none.
std::string meta_charset(std::string_view body) {
    const std::string_view html = body.substr(0, 1024);
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        if (html.substr(pos, 4) == "<!--") {
            const std::size_t end = html.find("-->", pos + 4);
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        ++pos;
        if (text::lower(html.substr(pos, 4)) != "meta" || pos + 4 >= html.size() ||
            !(ascii_space(html[pos + 4]) || html[pos + 4] == '/'))
            continue;
        pos += 4;
        bool declares_type = false;
        std::string charset, content;
        for (const auto& [name, value] : tag_attributes(html, pos)) {
            if (name == "charset" && charset.empty()) charset = text::trim(value);
            else if (name == "http-equiv") declares_type = text::lower(text::trim(value)) == "content-type";
            else if (name == "content" && content.empty()) content = value;
        }
        if (charset.empty() && declares_type) charset = declared_charset(content);
        if (!charset.empty()) return charset;
    }
    return {};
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
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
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
    std::string charset = declared_charset(content_type);
    const std::string type = text::lower(content_type);
    // A page without a declared charset usually names its own.
    if (charset.empty() && (type.empty() || type.find("html") != std::string::npos))
        charset = known_charset(meta_charset(body));
    if (charset.empty()) {
        if (type.find("text") != std::string::npos) charset = "ISO-8859-1";
        else if (type.find("application/json") != std::string::npos) charset = "UTF-8";
        else charset = detected_charset(body);
    }
    return decoded(body, charset.empty() ? std::string("UTF-8") : charset);
}

}  // namespace temdix::links
