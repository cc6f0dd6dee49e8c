#include "app/core/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "app/core/text.hpp"

namespace temdix {
namespace {

constexpr std::string_view HEX = "0123456789abcdef";

// A byte that stands for itself inside a JSON string.
bool plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

constexpr Json::error_handler_t REPLACE = Json::error_handler_t::replace;

// The sink lent to this thread for the call it runs, until a writer takes it.
thread_local ListSink* lent = nullptr;

void append_u_escape(std::string& out, unsigned unit) {
    const char escape[] = {'\\', 'u', HEX[unit >> 12], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15],
                           HEX[unit & 15]};
    out.append(escape, sizeof escape);
}

// The code point of the well-formed sequence of n bytes at s[i] as \u escapes:
// one, or a surrogate pair beyond the first plane.
void append_u_escapes(std::string& out, std::string_view s, std::size_t i, std::size_t n) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned point = n == 2 ? byte(0) & 0x1F : n == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
    for (std::size_t k = 1; k < n; ++k) point = point << 6 | (byte(k) & 0x3F);
    if (point < 0x10000) {
        append_u_escape(out, point);
    } else {
        point -= 0x10000;
        append_u_escape(out, 0xD800 + (point >> 10));
        append_u_escape(out, 0xDC00 + (point & 0x3FF));
    }
}

// The inside of the string, from byte i on (the bytes before it stand for
// themselves). False, with part of it written, for ill-formed UTF-8 in the
// page's form.
bool append_escaped(std::string& out, std::string_view s, std::size_t i, JsonForm form) {
    std::size_t plain_from = 0;  // bytes not yet copied start here
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (form == JsonForm::Stored) {
                ++i;
                continue;
            }
            const std::size_t n = text::utf8_sequence(s, i);
            if (form == JsonForm::Page) {
                if (n == 0) return false;
                i += n;
                continue;
            }
            out.append(s, plain_from, i - plain_from);
            if (n == 0) {
                append_u_escape(out, 0xFFFD);
                ++i;
            } else {
                append_u_escapes(out, s, i, n);
                i += n;
            }
            plain_from = i;
            continue;
        }
        if (plain(s[i])) {
            ++i;
            continue;
        }
        out.append(s, plain_from, i - plain_from);
        out += '\\';
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '\b':
                out += 'b';
                break;
            case '\t':
                out += 't';
                break;
            case '\n':
                out += 'n';
                break;
            case '\f':
                out += 'f';
                break;
            case '\r':
                out += 'r';
                break;
            default:
                out += "u00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
        }
        plain_from = ++i;
    }
    out.append(s, plain_from);
    return true;
}

}  // namespace

std::string page_json(const Json& value) {
    return value.dump(-1, ' ', false, REPLACE);
}

void append_json_string(std::string& out, std::string_view s, JsonForm form) {
    const std::size_t mark = out.size();
    // Printable ASCII but quote and backslash goes as it is; most texts of a
    // list are nothing else.
    std::size_t i = 0;
    while (i < s.size() && plain(s[i])) ++i;
    if (i == s.size()) {
        out.resize(mark + s.size() + 2);
        char* p = out.data() + mark;
        *p++ = '"';
        p = std::copy(s.begin(), s.end(), p);
        *p = '"';
        return;
    }
    out += '"';
    if (!append_escaped(out, s, i, form)) {
        // Where ill-formed bytes are replaced, and by how many replacement
        // characters, is the tree writer's own rule: such rare texts take its
        // path, so both always agree.
        out.resize(mark);
        out += page_json(Json(std::string(s)));
        return;
    }
    out += '"';
}

void append_ascii_json(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + s.size() / 8);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t ascii_end = i;
        while (ascii_end < s.size() && static_cast<unsigned char>(s[ascii_end]) < 0x80) ++ascii_end;
        out.append(s, i, ascii_end - i);
        if ((i = ascii_end) == s.size()) break;
        // Outside ASCII there is nothing of the JSON text's own, only letters
        // of its strings.
        std::size_t end = i;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
        append_escaped(out, s.substr(i, end - i), 0, JsonForm::Ascii);
        i = end;
    }
}

ListSink::Lend::Lend(ListSink& sink) : before_(std::exchange(lent, &sink)) {}

ListSink::Lend::~Lend() {
    lent = before_;
}

ListSink* ListSink::take() {
    return std::exchange(lent, nullptr);
}

JsonWriter JsonWriter::page_list() {
    JsonWriter w;
    w.sink_ = ListSink::take();
    return w;
}

void JsonWriter::next_value() {
    if (depth_ == 1 && top_array_ && sink_ && sink_->cancelled()) throw ListCancelled();
    // A run ends only where an element of the top-level list begins, so
    // every run is whole elements.
    if (depth_ == 1 && top_array_ && sink_ && comma_ && out_.size() >= sink_->piece_size()) {
        // Behind the list's opening bracket, or the comma of the run before.
        sink_->run(std::string_view(out_).substr(1), false);
        out_.clear();
        handed_ = true;
    }
    if (comma_) out_ += ',';
    comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
    next_value();
    out_ += '{';
    comma_ = false;
    ++depth_;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    comma_ = true;
    --depth_;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    if (depth_ == 0) top_array_ = out_.empty();
    next_value();
    out_ += '[';
    comma_ = false;
    ++depth_;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    if (depth_ == 1 && top_array_ && handed_) {
        sink_->run(std::string_view(out_).substr(1), true);
        out_.clear();
    } else {
        out_ += ']';
    }
    // One list a call: a writer used again keeps its text.
    if (depth_ == 1) sink_ = nullptr;
    comma_ = true;
    --depth_;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    if (std::all_of(name.begin(), name.end(), plain)) {
        // The program's own keys, written in every row of a list: one append.
        const std::size_t at = out_.size();
        out_.resize(at + (comma_ ? 1 : 0) + name.size() + 3);
        char* p = out_.data() + at;
        if (comma_) *p++ = ',';
        *p++ = '"';
        p = std::copy(name.begin(), name.end(), p);
        *p++ = '"';
        *p = ':';
    } else {
        if (comma_) out_ += ',';
        append_json_string(out_, name);
        out_ += ':';
    }
    comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    next_value();
    append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
    next_value();
    std::array<char, 24> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out_.append(buf.data(), res.ptr);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
    next_value();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    next_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return null();
        case Json::value_t::boolean:
            return boolean(v.get<bool>());
        case Json::value_t::number_integer:
            return number(v.get<std::int64_t>());
        case Json::value_t::string:
            return string(v.get_ref<const std::string&>());
        default:
            return raw(page_json(v));
    }
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
    next_value();
    out_ += json_text;
    return *this;
}

std::string JsonWriter::take() {
    if (handed_) throw std::logic_error("the list has gone to its sink");
    comma_ = false;
    depth_ = 0;
    top_array_ = false;
    return std::exchange(out_, std::string());
}

Answer JsonWriter::answer() {
    if (handed_ && depth_ == 0) {
        handed_ = false;
        comma_ = false;
        top_array_ = false;
        return Answer::handed_over();
    }
    return Answer::text(take());
}

void JsonWriter::clear() {
    if (handed_) throw std::logic_error("the list has gone to its sink");
    out_.clear();
    comma_ = false;
    depth_ = 0;
    top_array_ = false;
}

Answer Answer::text(std::string json_text) {
    return Answer(Text{}, std::move(json_text));
}

Answer Answer::handed_over() {
    return Answer(HandedOver{});
}

Answer::Answer(Text, std::string t) : content_(std::in_place_type<std::string>, std::move(t)) {}

Answer::Answer(HandedOver) : content_(std::in_place_type<HandedOver>) {}

namespace {

[[noreturn]] void no_text() {
    throw std::logic_error("a list handed over has no text here");
}

}  // namespace

std::string Answer::dump() const& {
    if (const auto* t = std::get_if<std::string>(&content_)) return *t;
    if (is_handed_over()) no_text();
    return page_json(std::get<Json>(content_));
}

std::string Answer::dump() && {
    if (auto* t = std::get_if<std::string>(&content_)) return std::move(*t);
    if (is_handed_over()) no_text();
    return page_json(std::get<Json>(content_));
}

Json Answer::json() const& {
    if (const auto* t = std::get_if<std::string>(&content_)) return Json::parse(*t);
    if (is_handed_over()) no_text();
    return std::get<Json>(content_);
}

Json Answer::json() && {
    if (const auto* t = std::get_if<std::string>(&content_)) return Json::parse(*t);
    if (is_handed_over()) no_text();
    return std::move(std::get<Json>(content_));
}

}  // namespace temdix
