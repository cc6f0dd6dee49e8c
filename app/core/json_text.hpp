#pragma once
// JSON text written straight from values, for answers too large to be built as
// a tree first, and the answer type that carries either a tree or such text to
// the page. The text is byte for byte what the page gets from a tree (`page_json`):
// compact, letters outside ASCII as themselves, ill-formed UTF-8 replaced by
// U+FFFD, object keys in the order written.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/json.hpp"

namespace temdix {

class Answer;

// The text the page receives for a value.
std::string page_json(const Json& value);

// Appends text as a JSON string, quotes included, exactly as page_json writes it.
void append_json_string(std::string& out, std::string_view text);

// Writes one JSON value piece by piece. The caller keeps the nesting right
// (every begin has its end, every object member starts with key); the commas
// are the writer's.
class JsonWriter {
  public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number(std::int64_t n);
    JsonWriter& boolean(bool b);
    JsonWriter& null();
    // Any tree, as page_json writes it.
    JsonWriter& value(const Json& v);
    // Text that is already one JSON value in the page's form.
    JsonWriter& raw(std::string_view json_text);

    // The text written so far; the writer is empty afterwards.
    std::string take();
    // The same as an answer that knows where the elements of its top-level
    // array begin, so that a host may hand a long list over in pieces.
    Answer answer();
    std::string_view text() const { return out_; }
    std::size_t size() const { return out_.size(); }
    // Empty again, keeping the room it had.
    void clear();

  private:
    void next_value();

    std::string out_;
    bool comma_ = false;
    int depth_ = 0;
    bool top_array_ = false;
    std::vector<std::size_t> elements_;
};

// What a page method answers: a value, or the value's JSON text already
// written (see JsonWriter). Both reach the page as the same bytes.
class Answer {
  public:
    Answer(Json value)
        : content_(std::in_place_type<Json>, std::move(value)) {}  // NOLINT: any value is an answer
    template <class T>
    requires(std::is_constructible_v<Json, T&&> && !std::is_same_v<std::remove_cvref_t<T>, Json> &&
             !std::is_same_v<std::remove_cvref_t<T>, Answer>) Answer(T&& value)
        : Answer(Json(std::forward<T>(value))) {}  // NOLINT: as above
    // Text in the page's form, trusted as it is; elements, when given, are
    // the offsets in it where the top-level array's elements begin.
    static Answer text(std::string json_text, std::vector<std::size_t> elements = {});

    bool is_text() const { return std::holds_alternative<std::string>(content_); }
    // The text the page receives.
    std::string dump() const&;
    std::string dump() &&;
    // The value; written text is read back.
    Json json() const&;
    Json json() &&;
    // Where the elements of written text's top-level array begin, in order;
    // empty when unknown.
    const std::vector<std::size_t>& elements() const { return elements_; }

  private:
    struct Text {};
    Answer(Text, std::string t, std::vector<std::size_t> elements);
    std::variant<Json, std::string> content_;
    std::vector<std::size_t> elements_;
};

}  // namespace temdix
