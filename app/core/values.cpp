/*
 * Reads loosely typed page values into the forms the methods use. to_id accepts integers,
 * booleans, finite floats and trimmed decimal text, and refuses everything else through
 * not_integer's ValueError. truthy and text_of define the false values and the text form, which
 * text_unless_null and text_or_empty build on. member gives a shared null for any missing member.
 */
#include "app/core/values.hpp"

#include <charconv>
#include <cmath>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"

namespace temdix::value {
namespace {

[[noreturn]] void not_integer(const Json& v) {
    // Text is quoted bare and any other value in its JSON form, cut to 40 code points so a huge
    // value cannot flood the message.
    std::string shown = v.is_string() ? v.get<std::string>() : stored_json(v);
    throw ValueError("Hodnota „" + text::cut(shown, 40) + "“ není celé číslo.");
}

}  // namespace

Id to_id(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // Unsigned values above INT64_MAX cannot become an Id.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) not_integer(v);
            return static_cast<Id>(u);
        }
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_float: {
            // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. -2^63 is exactly
            // INT64_MIN, so it is allowed.
            const double d = std::trunc(v.get<double>());
            // 2^63 is the first double past the largest int64.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                not_integer(v);
            return static_cast<Id>(d);
        }
        case Json::value_t::string: {
            const std::string s = text::trim(v.get<std::string>());
            std::string_view digits(s);
            // One leading plus is dropped because from_chars accepts only a minus.
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            Id out = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
            // Refused are empty text, overflow, trailing characters such as "12abc", and "+-5",
            // where a minus follows the dropped plus. " +42 " gives 42.
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
                (digits.front() == '-' && s.front() == '+'))
                not_integer(v);
            return out;
        }
        default: not_integer(v);
    }
}

bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        case Json::value_t::binary: return !v.get_binary().empty();
        // Discarded values read as false.
        default: return false;
    }
}

std::string text_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_float: return float_text(v.get<double>());
        default: return stored_json(v);
    }
}

std::string text_unless_null(const Json& v) { return v.is_null() ? std::string() : text_of(v); }

std::string text_or_empty(const Json& v) { return truthy(v) ? text_of(v) : std::string(); }

const Json& member(const Json& v, std::string_view key) {
    // A function-local static, so the reference returned for an absent member stays valid after
    // the call.
    static const Json none;
    if (!v.is_object()) return none;
    const auto it = v.find(key);
    return it == v.end() ? none : *it;
}

}  // namespace temdix::value
