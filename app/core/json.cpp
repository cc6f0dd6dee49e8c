#include "app/core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/decimal.hpp"
#include "app/core/json_text.hpp"

namespace temdix {
namespace {

void append(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += float_text(d);
            break;
        }
        case Json::value_t::string:
            append_json_string(out, v.get_ref<const std::string&>(), JsonForm::Stored);
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                append(out, e);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_json_string(out, k, JsonForm::Stored);
                out += ": ";
                append(out, e);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; break;
    }
}

// Where each number too large for a double stood, counted among the nulls of
// the text that stand in for them, with the infinity it reads as.
using HugeMarks = std::vector<std::pair<std::size_t, double>>;

// The library's own tree builder, stopped at the depth limit.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  public:
    DepthLimitedBuilder(Json& root, bool throws, const HugeMarks* huge = nullptr)
        : Builder(root, throws), throws_(throws), huge_(huge) {}

    bool null() {
        const std::size_t n = nulls_++;
        if (huge_ && next_huge_ < huge_->size() && (*huge_)[next_huge_].first == n)
            return Builder::number_float((*huge_)[next_huge_++].second, {});
        return Builder::null();
    }
    // The library refuses a number beyond a double (1e400) as out of range,
    // not as a parse error; to the readers it is text that is not a readable
    // value like any other, so it fails as one.
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        overflowed_ = e.id == 406;  // the library's "number overflow"
        if constexpr (!std::is_same_v<Exception, Json::parse_error>) {
            if (throws_) {
                // Its words without the library's own "[json.exception...]" name.
                std::string_view words = e.what();
                if (const auto named = words.find("] "); named != std::string_view::npos)
                    words.remove_prefix(named + 2);
                throw Json::parse_error::create(101, at, std::string(words), nullptr);
            }
        }
        return Builder::parse_error(at, token, e);
    }
    bool overflowed() const { return overflowed_; }

    bool start_object(std::size_t n) { return deeper() && Builder::start_object(n); }
    bool start_array(std::size_t n) { return deeper() && Builder::start_array(n); }
    bool end_object() {
        --depth_;
        return Builder::end_object();
    }
    bool end_array() {
        --depth_;
        return Builder::end_array();
    }

  private:
    bool deeper() {
        if (++depth_ <= MAX_JSON_DEPTH) return true;
        if (throws_)
            throw Json::parse_error::create(
                101, 0, "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
        return false;
    }

    bool throws_;
    std::size_t depth_ = 0;
    const HugeMarks* huge_;
    std::size_t nulls_ = 0, next_huge_ = 0;
    bool overflowed_ = false;
};

// The text with every number too large for a double written as null, and the
// marks that tell those nulls from the others. Text that was not JSON stays
// text that is not JSON.
std::pair<std::string, HugeMarks> huge_numbers_as_null(std::string_view text) {
    constexpr std::string_view NUMBER_CHARS = "0123456789+-.eE";
    std::string out;
    out.reserve(text.size());
    HugeMarks marks;
    std::size_t nulls = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i + 1;
        if (text[i] == '"') {
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
            while (end < text.size() && NUMBER_CHARS.find(text[end]) != std::string_view::npos) ++end;
            const std::optional<double> value = decimal::read(text.substr(i, end - i));
            if (value && std::isinf(*value)) {
                marks.emplace_back(nulls++, *value);
                out += "null";
                i = end;
                continue;
            }
        } else if (text.substr(i, 4) == "null") {
            ++nulls;
            end = i + 4;
        }
        out.append(text.substr(i, end - i));
        i = end;
    }
    return {std::move(out), std::move(marks)};
}

Json parse_limited(std::string_view text, bool throws, HugeNumbers huge = HugeNumbers::Refuse) {
    Json root;
    DepthLimitedBuilder builder(root, throws);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return root;
    if (huge == HugeNumbers::Refuse || !builder.overflowed()) return Json(Json::value_t::discarded);
    // Only a text that holds such a number pays for the second reading.
    const auto [rewritten, marks] = huge_numbers_as_null(text);
    Json again;
    DepthLimitedBuilder marked(again, false, &marks);
    if (!Json::sax_parse(rewritten.begin(), rewritten.end(), &marked))
        return Json(Json::value_t::discarded);
    return again;
}

}  // namespace

Json parse_json_text(std::string_view text) { return parse_limited(text, true); }

Json parse_json_text_or_discarded(std::string_view text) { return parse_limited(text, false); }

Json parse_json_text_or_discarded(std::string_view text, HugeNumbers huge) {
    return parse_limited(text, false, huge);
}

std::string stored_json(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then laid out with the decimal exponent rule
    // used for floats everywhere else in the stored texts: plain notation for
    // exponents from -4 to 15, scientific beyond.
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                             std::chars_format::scientific);
    std::string sci(buf.data(), res.ptr);
    const auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    const int exp = std::stoi(sci.substr(epos + 1));
    const bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out;
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        std::array<char, 16> e{};
        std::snprintf(e.data(), e.size(), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e.data();
    } else if (exp < 0) {
        out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    } else {
        const auto int_len = static_cast<size_t>(exp + 1);
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return negative ? "-" + out : out;
}

}  // namespace temdix
