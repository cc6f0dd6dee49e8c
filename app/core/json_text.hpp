#pragma once
// JSON text written straight from values, for answers too large to be built as
// a tree first, and the answer type that carries either a tree or such text to
// the page. The text is byte for byte what the page gets from a tree (`page_json`):
// compact, letters outside ASCII as themselves, ill-formed UTF-8 replaced by
// U+FFFD, object keys in the order written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/core/json.hpp"

namespace temdix {

class Answer;
class ListSink;

// The text the page receives for a value.
std::string page_json(const Json& value);

// The forms in which the program writes a JSON string. All escape the quote,
// the backslash and the control characters alike; they differ in the bytes
// from 0x80 on.
enum class JsonForm {
    // As page_json writes it: letters as themselves, ill-formed UTF-8 replaced
    // as the JSON library replaces it.
    Page,
    // As stored_json writes it: every byte as it is.
    Stored,
    // Each character outside ASCII as its \u escape, an ill-formed byte as U+FFFD.
    Ascii,
};

// Appends text as a JSON string, quotes included, in the form given. The
// program's one escaper: the writers here, stored_json and append_ascii_json
// all go through it.
void append_json_string(std::string& out, std::string_view text, JsonForm form = JsonForm::Page);

// Appends JSON text with every character outside ASCII written as its \u
// escape: the same value, in a form a web view keeps in one byte a character.
// Ill-formed UTF-8, which the writers never produce, becomes U+FFFD.
void append_ascii_json(std::string& out, std::string_view json_text);

// What a page list's writer throws at its next element once its sink is
// cancelled: whoever the list was for has gone, so the writer lets go of the
// store. No failure: the host lets it pass without a word.
class ListCancelled : public std::exception {
  public:
    const char* what() const noexcept override { return "the list's reader has gone"; }
};

// Takes a long list while it is still being written, so that a host can hand
// the first elements on while the rest are read from the store: each run of
// whole elements of the list's top-level array, in order, once the run is
// about piece_size bytes long, and the last run when the list closes. A host
// lends one to the calling thread for one call (ListSink::Lend); the first
// writer made for a page list (JsonWriter::page_list) takes it.
class ListSink {
  public:
    // Once cancelled is set (from any thread), the writer that took the sink
    // stops at its next element with ListCancelled.
    explicit ListSink(std::size_t piece_size,
                      std::shared_ptr<const std::atomic<bool>> cancelled = nullptr)
        : piece_size_(piece_size), cancelled_(std::move(cancelled)) {}
    virtual ~ListSink() = default;
    ListSink(const ListSink&) = delete;
    ListSink& operator=(const ListSink&) = delete;

    // Elements as JSON text, comma-separated, without the brackets; the view
    // lasts until run returns. last is true once, for the run that ends the
    // list. A list that never grows to piece_size sends no run at all and
    // stays the writer's text.
    virtual void run(std::string_view elements, bool last) = 0;
    std::size_t piece_size() const { return piece_size_; }
    bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }

    class Lend {
      public:
        explicit Lend(ListSink& sink);
        ~Lend();
        Lend(const Lend&) = delete;
        Lend& operator=(const Lend&) = delete;

      private:
        ListSink* before_;
    };

  private:
    friend class JsonWriter;
    static ListSink* take();
    std::size_t piece_size_;
    std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// Writes one JSON value piece by piece. The caller keeps the nesting right
// (every begin has its end, every object member starts with key); the commas
// are the writer's.
class JsonWriter {
  public:
    JsonWriter() = default;
    // A writer for a list the page asked for: while the calling thread has a
    // sink lent to it, the writer takes the sink and hands its runs over
    // (ListSink) instead of keeping the whole text.
    static JsonWriter page_list();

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

    // The text written so far; the writer is empty afterwards. Not for a list
    // that has gone to its sink.
    std::string take();
    // The same as an answer, or the answer that says the list has gone to
    // its sink.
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
    ListSink* sink_ = nullptr;
    bool handed_ = false;  // runs have gone to the sink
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
    // Text in the page's form, trusted as it is.
    static Answer text(std::string json_text);
    // A list whose text went to the sink the host lent (ListSink): the host
    // has it all, this answer holds none of it.
    static Answer handed_over();

    bool is_text() const { return std::holds_alternative<std::string>(content_); }
    bool is_handed_over() const { return std::holds_alternative<HandedOver>(content_); }
    // The text the page receives. Neither has an answer handed over.
    std::string dump() const&;
    std::string dump() &&;
    // The value; written text is read back.
    Json json() const&;
    Json json() &&;

  private:
    struct Text {};
    struct HandedOver {};
    Answer(Text, std::string t);
    explicit Answer(HandedOver);
    std::variant<Json, std::string, HandedOver> content_;
};

}  // namespace temdix
