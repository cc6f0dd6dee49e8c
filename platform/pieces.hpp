#pragma once
// Long lists on their way to the page in pieces: the window keeps each piece
// the back end has written until the page asks for it, and holds a request
// for a piece not yet written until it is. The back end writes on the call's
// own thread (PieceSink); everything else here runs on the window's thread.

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_text.hpp"

namespace temdix::platform {

// A list longer than this goes over in pieces of about this size, each sent
// as soon as the back end has written it. One string of many megabytes costs
// the web view several times the JSON.parse of it (made in one go, handed over
// in one go, fresh memory touched in one go); pieces of this size cost little
// more than their parse, and a list below it crosses faster in one reply.
inline constexpr std::size_t PIECE_SIZE = std::size_t(1) << 20;
// How many pieces the page asks for beyond those it holds. A piece asked for
// before it is written waits on the window's side, so the page's parsing of
// one piece overlaps the writing of the next.
inline constexpr int PIECES_AHEAD = 8;

// What the page gets for a piece that cannot be had.
inline constexpr const char* BAD_CALL = "Neplatné volání programu.";

// Answers a message with nothing (null): a piece beyond the end of its list,
// or a call of a page that is not the one on screen, whose script then stops
// calling.
void answer_nothing(WebKitScriptMessageReply* reply, JSCContext* context);

// JSON text as a string of the page. Written in ASCII (append_ascii_json) the
// web view copies it straight into a compact one-byte string: a tenth of the
// time it takes to decode the same text from UTF-8, and faster to parse.
JSCValue* page_string(JSCContext* context, std::string ascii_json);

class Pieces : public std::enable_shared_from_this<Pieces> {
  public:
    // Runs a function on the window's thread.
    using Post = std::function<void(std::function<void()>)>;

    // A list is dropped once the page has asked for none of its pieces for
    // wait.
    Pieces(std::chrono::milliseconds wait, Post post);
    ~Pieces();
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    // A new list's number, drawn at random so that no page can guess one;
    // any thread.
    static std::uint64_t next_id();
    // The list's first piece is on its way: the call answers with the list's
    // number.
    void open(std::uint64_t id, WebKitScriptMessageReply* reply, JSCContext* context);
    void add(std::uint64_t id, std::string text, bool last);
    // The back end failed after the first piece; the page gets error.
    void fail(std::uint64_t id, const std::string& error);
    // The page asks for piece index of list id.
    void ask(std::uint64_t id, std::uint64_t index, WebKitScriptMessageReply* reply,
             JSCContext* context);
    // The page went: every list goes with it.
    void clear();
    // How many lists are on their way; any thread.
    std::size_t count() const { return count_; }

    void post(std::function<void()> fn) const { post_(std::move(fn)); }

  private:
    // A piece the page asked for before the back end had written it.
    struct Asked {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        // Once answered, the window holds it no more.
        void release() const;
    };
    // A long list on its way to the page, piece by piece as it is written.
    struct List {
        std::vector<std::string> pieces;  // in order; one taken is left empty
        std::vector<bool> taken;
        std::size_t untaken = 0;
        bool complete = false;  // the last piece is among them
        // The back end failed after the first piece; the page gets this.
        std::optional<std::string> error;
        std::map<std::uint64_t, Asked> waiting;
        std::chrono::steady_clock::time_point asked;  // begun, or last asked
        guint timer = 0;
    };
    using Lists = std::map<std::uint64_t, List>;

    // Hands piece index over and forgets its text.
    static void give(List& list, std::uint64_t index, WebKitScriptMessageReply* reply,
                     JSCContext* context);
    void drop(Lists::iterator it);
    void arm(std::uint64_t id, List& list);

    std::chrono::milliseconds wait_;
    Post post_;
    // The long lists on their way, by the number the page got for each.
    Lists lists_;
    std::atomic<std::size_t> count_{0};
};

// Sends a long list to the window's thread piece by piece while the back end
// is still writing it. Runs on the call's thread; begin runs on the window's
// thread once the first piece is written, to answer the call with the list.
// Once page_gone is set the list's writer stops (ListSink).
class PieceSink final : public ListSink {
  public:
    PieceSink(std::shared_ptr<Pieces> pieces, std::function<void(std::uint64_t id)> begin,
              std::shared_ptr<const std::atomic<bool>> page_gone);

    void run(std::string_view elements, bool last) override;

    // The list's number once its first piece has gone.
    std::optional<std::uint64_t> id() const { return id_; }
    bool complete() const { return complete_; }

  private:
    std::shared_ptr<Pieces> pieces_;
    std::function<void(std::uint64_t)> begin_;
    std::optional<std::uint64_t> id_;
    bool complete_ = false;
};

}  // namespace temdix::platform
