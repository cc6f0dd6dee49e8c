// Response bodies as text, for the icon search and the radio alike.

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <memory>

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

std::string detected_charset(std::string_view body) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(
        uchardet_new(), uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), body.data(), body.size()) != 0) return {};
    uchardet_data_end(detector.get());
    return uchardet_get_charset(detector.get());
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
    if (charset.empty()) {
        const std::string type = text::lower(content_type);
        if (type.find("text") != std::string::npos) charset = "ISO-8859-1";
        else if (type.find("application/json") != std::string::npos) charset = "UTF-8";
        else charset = detected_charset(body);
    }
    return decoded(body, charset.empty() ? std::string("UTF-8") : charset);
}

}  // namespace temdix::links
