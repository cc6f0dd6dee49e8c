/*
 * Holds long JSON lists that a back-end thread writes in pieces until the page fetches them.
 * PieceSink wraps each chunk as an ASCII JSON array and posts it to the window's thread. Its first
 * piece also draws a random id and posts begin ahead of it. On the window's thread, open answers
 * the page's call, add stores pieces, and ask either hands a stored piece over or parks the reply
 * until add writes it. A list is dropped when its last piece is taken, on error, by clear, or by a
 * timer after wait without requests. Dropping answers every parked reply with an error.
 */
#include "platform/pieces.hpp"

#include <cstring>
#include <utility>

#include "app/core/crypto.hpp"

namespace temdix::platform {

namespace {

// More than the page's script ever has waiting: only a faulty page asks so far.
constexpr std::size_t MOST_WAITING = 4 * PIECES_AHEAD;

}  // namespace

void answer_nothing(WebKitScriptMessageReply* reply, JSCContext* context) {
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
}

JSCValue* page_string(JSCContext* context, std::string ascii_json) {
    // The text is moved onto the heap and freed by the GBytes free function, so its bytes stay
    // alive as long as the GBytes does.
    auto* held = new std::string(std::move(ascii_json));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return v;
}

void Pieces::Asked::release() const {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

Pieces::Pieces(std::chrono::milliseconds wait, Post post) : wait_(wait), post_(std::move(post)) {}

Pieces::~Pieces() {
    clear();
}

std::uint64_t Pieces::next_id() {
    std::uint64_t n = 0;
    // Loops until the number is nonzero, so no list gets 0. The mask keeps 53 bits so the id
    // survives as a JavaScript double exactly.
    while (n == 0) {
        const std::string bytes = crypto::random_bytes(sizeof n);
        std::memcpy(&n, bytes.data(), sizeof n);
        // Whole numbers up to 2^53 reach the page's script exactly.
        n &= (std::uint64_t(1) << 53) - 1;
    }
    return n;
}

void Pieces::open(std::uint64_t id, WebKitScriptMessageReply* reply, JSCContext* context) {
    // operator[] creates the list. Setting asked starts the idle clock, and count_ is refreshed so
    // other threads can read it.
    List& list = lists_[id];
    list.asked = std::chrono::steady_clock::now();
    arm(id, list);
    count_ = lists_.size();
    JSCValue* v = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* number = jsc_value_new_number(context, static_cast<double>(id));
    jsc_value_object_set_property(v, "list", number);
    g_object_unref(number);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

void Pieces::give(List& list, std::uint64_t index, WebKitScriptMessageReply* reply,
                  JSCContext* context) {
    // exchange leaves an empty string behind, freeing the piece's memory while every index stays
    // valid.
    JSCValue* v = page_string(context, std::exchange(list.pieces[index], std::string()));
    // Only the final piece of a complete list is wrapped as {last: ...}. For example, with three
    // pieces index 2 is wrapped, which tells the page the list has ended.
    if (list.complete && index + 1 == list.pieces.size()) {
        JSCValue* last = jsc_value_new_object(context, nullptr, nullptr);
        jsc_value_object_set_property(last, "last", v);
        g_object_unref(v);
        v = last;
    }
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    list.taken[index] = true;
    --list.untaken;
}

void Pieces::add(std::uint64_t id, std::string text, bool last) {
    const auto it = lists_.find(id);
    if (it == lists_.end()) return;  // the page went, or stopped asking
    List& list = it->second;
    const std::uint64_t index = list.pieces.size();
    list.pieces.push_back(std::move(text));
    list.taken.push_back(false);
    ++list.untaken;
    list.complete = last;
    // If the page already asked for exactly this index, its parked reply is answered now.
    if (const auto w = list.waiting.find(index); w != list.waiting.end()) {
        give(list, index, w->second.reply, w->second.context);
        w->second.release();
        list.waiting.erase(w);
    }
    if (last) {
        // The page asked ahead of the end: there is nothing more for it.
        for (auto& [beyond, asked] : list.waiting) {
            answer_nothing(asked.reply, asked.context);
            asked.release();
        }
        list.waiting.clear();
        if (list.untaken == 0) return drop(it);
    }
    // Each written piece restarts the idle timer unless a request is parked.
    arm(id, list);
}

void Pieces::fail(std::uint64_t id, const std::string& error) {
    const auto it = lists_.find(id);
    if (it == lists_.end()) return;
    it->second.error = error;
    // The pieces asked for carry the message to the page; else the next one
    // will.
    if (!it->second.waiting.empty()) return drop(it);
    // The pieces are cleared and the list is kept only so the page's next ask meets the error,
    // after which ask drops it.
    it->second.pieces.clear();
    arm(id, it->second);
}

void Pieces::ask(std::uint64_t id, std::uint64_t index, WebKitScriptMessageReply* reply,
                 JSCContext* context) {
    const auto it = lists_.find(id);
    const auto refuse = [&](const char* message) {
        webkit_script_message_reply_return_error_message(reply, message);
    };
    if (it == lists_.end()) return refuse(BAD_CALL);
    List& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (list.error) {
        refuse(list.error->c_str());
        return drop(it);
    }
    // The idle check is repeated here because the timer may not have fired yet. A parked request
    // means the page is waiting, so no timeout applies.
    if (list.waiting.empty() && now - list.asked >= wait_) {
        drop(it);
        return refuse(BAD_CALL);
    }
    list.asked = now;
    if (index < list.pieces.size()) {
        // Each piece can be taken only once; asking for the same index again is refused.
        if (list.taken[index]) return refuse(BAD_CALL);
        give(list, index, reply, context);
        if (list.complete && list.untaken == 0) return drop(it);
    } else if (list.complete) {
        // Asked ahead of the end, which the page learns from the last piece.
        answer_nothing(reply, context);
    } else if (list.waiting.size() >= MOST_WAITING ||
               !list.waiting.emplace(index, Asked{reply, context}).second) {
        // Reached when MOST_WAITING requests are already parked, or when emplace finds this index
        // already parked.
        return refuse(BAD_CALL);
    } else {
        // The parked reply and its context are held here until Asked::release.
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
    }
    arm(id, list);
}

void Pieces::clear() {
    while (!lists_.empty()) drop(lists_.begin());
}

void Pieces::drop(Lists::iterator it) {
    List& list = it->second;
    // The timer is removed first so it cannot fire for an erased list.
    if (list.timer) g_source_remove(list.timer);
    for (auto& [index, asked] : list.waiting) {
        webkit_script_message_reply_return_error_message(
            asked.reply, list.error ? list.error->c_str() : BAD_CALL);
        asked.release();
    }
    lists_.erase(it);
    count_ = lists_.size();
}

// Drops the list once the page has asked for none of its pieces for the
// whole wait. A piece that waits to be written holds it: then the page
// waits for the back end, and the call's own end drops it.
void Pieces::arm(std::uint64_t id, List& list) {
    if (list.timer) g_source_remove(list.timer);
    list.timer = 0;
    if (!list.waiting.empty()) return;
    using Hold = std::pair<std::weak_ptr<Pieces>, std::uint64_t>;
    // The callback holds a weak pointer and the id rather than the List. If the Pieces object or
    // the list is gone, the callback does nothing, and the destroy notify frees the Hold.
    list.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait_.count()),
        [](gpointer p) -> gboolean {
            const auto* hold = static_cast<Hold*>(p);
            if (auto self = hold->first.lock()) {
                if (const auto it = self->lists_.find(hold->second); it != self->lists_.end()) {
                    // Zeroed so that drop does not remove the source that is already finishing.
                    it->second.timer = 0;
                    self->drop(it);
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Hold(weak_from_this(), id), [](gpointer p) { delete static_cast<Hold*>(p); });
}

PieceSink::PieceSink(std::shared_ptr<Pieces> pieces, std::function<void(std::uint64_t)> begin,
                     std::shared_ptr<const std::atomic<bool>> page_gone)
    : ListSink(PIECE_SIZE, std::move(page_gone)), pieces_(std::move(pieces)),
      begin_(std::move(begin)) {}

void PieceSink::run(std::string_view elements, bool last) {
    std::string piece;
    // Room for the escapes plus the brackets: for example, 1048576 bytes reserves 1179650.
    piece.reserve(elements.size() + elements.size() / 8 + 2);
    piece += '[';
    append_ascii_json(piece, elements);
    piece += ']';
    // The id is drawn only on the first piece, and begin is posted ahead of that piece's add.
    // Later pieces reuse the same id.
    if (!id_) {
        id_ = pieces_->next_id();
        pieces_->post([begin = begin_, id = *id_] { begin(id); });
    }
    // The shared Pieces is captured so it outlives the task, and the piece is moved in.
    pieces_->post([pieces = pieces_, id = *id_, piece = std::move(piece), last]() mutable {
        pieces->add(id, std::move(piece), last);
    });
    complete_ = last;
}

}  // namespace temdix::platform
