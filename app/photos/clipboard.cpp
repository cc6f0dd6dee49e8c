#include "app/photos/clipboard.hpp"

#include <unicode/utf8.h>

#include <string>

#include "app/core/errors.hpp"

namespace temdix::clipboard {
namespace {

// ICU's reader refuses overlong forms, code points past U+10FFFF and the
// encoded surrogates U+D800..U+DFFF alike.
bool well_formed(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

bool write_text(platform::Window* window, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || !well_formed(text))
        throw ValueError("Text nelze zkopírovat: obsahuje neplatné znaky.");
    if (!window) return false;
    return window->set_clipboard_text(std::string(text));
}

}  // namespace temdix::clipboard
