#include "platform/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/core/log.hpp"
#include "platform/desktop.hpp"

namespace temdix::platform {
namespace fs = std::filesystem;

namespace {

template <class T>
using GPtr = std::unique_ptr<T, decltype(&g_free)>;

// The answer of one piece of work handed to the window's thread.
template <class T>
class Outcome {
  public:
    void succeed(T value) {
        std::lock_guard g(m_);
        if (done_) return;
        value_ = std::move(value);
        done_ = true;
        cv_.notify_all();
    }
    void fail(std::string error) {
        std::lock_guard g(m_);
        if (done_) return;
        error_ = std::move(error);
        done_ = true;
        cv_.notify_all();
    }
    bool done() {
        std::lock_guard g(m_);
        return done_;
    }
    // Waits at most limit; none when no answer came in time. Never on the
    // window's thread, whose loop gives the answer.
    std::optional<T> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock g(m_);
        if (!cv_.wait_for(g, limit, [&] { return done_; })) return std::nullopt;
        if (!value_) throw std::runtime_error(error_);
        return std::move(*value_);
    }
    // Work with a side effect claims the answer before it starts, so a caller
    // that gave up in between never finds the effect done after all.
    bool claim() {
        std::lock_guard g(m_);
        if (done_) return false;
        claimed_ = true;
        return true;
    }
    // The caller gives up: false when the work has already been claimed and
    // so will answer shortly.
    bool abandon() {
        std::lock_guard g(m_);
        if (claimed_ || done_) return false;
        done_ = true;
        return true;
    }
    // Blocks until answered. On the window's thread itself it keeps the event
    // loop turning meanwhile, since the answer can only come from that loop.
    T wait(bool on_window_thread) {
        if (on_window_thread) {
            while (!done()) g_main_context_iteration(nullptr, TRUE);
        }
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return done_; });
        if (!value_) throw std::runtime_error(error_);
        return std::move(*value_);
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool claimed_ = false;
    std::optional<T> value_;
    std::string error_;
};

const char* const CLOSED = "Okno programu je zavřené.";
const char* const NO_PICTURE = "Obraz okna se nepodařilo získat.";
const char* const BAD_CALL = "Neplatné volání programu.";
constexpr auto CAPTURE_WAIT = std::chrono::seconds(5);
constexpr auto CLIPBOARD_WAIT = std::chrono::milliseconds(500);

// The page asks for a long list's pieces here, apart from its calls.
const std::string PIECE_CHANNEL = std::string(SCRIPT_OBJECT) + "_piece";
// A list longer than this goes over in pieces of about this size, each sent
// as soon as the back end has written it. One string of many megabytes costs
// the web view several times the JSON.parse of it (made in one go, handed over
// in one go, fresh memory touched in one go); pieces of this size cost little
// more than their parse, and a list below it crosses faster in one reply.
constexpr std::size_t PIECE_SIZE = std::size_t(1) << 20;
// How many pieces the page asks for beyond those it holds. A piece asked for
// before it is written waits on the window's side, so the page's parsing of
// one piece overlaps the writing of the next.
constexpr int PIECES_AHEAD = 8;
// More than the page's script ever has waiting: only a faulty page asks so far.
constexpr std::size_t MOST_WAITING = 4 * PIECES_AHEAD;

// The page's script object: one function per back-end method, each answering
// a Promise. Values travel as JSON text so that nothing is lost in between.
std::string bridge_script(const std::vector<std::string>& methods) {
    const Json names(methods);
    return "(() => {\n"
           "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
           "  const channel = handlers && handlers." +
           std::string(SCRIPT_OBJECT) +
           ";\n"
           "  const pieces = handlers && handlers." +
           PIECE_CHANNEL +
           ";\n"
           "  if (!channel || !pieces) return;\n"
           // A long list answers with its number: its pieces are asked for
           // a few ahead, each is parsed as it comes, and they join in order.
           // A piece comes as its text, the last one as {last: text}; what
           // comes for a piece beyond the last is of no account.
           "  const read = (reply) => typeof reply === 'string' ? JSON.parse(reply) :\n"
           "    new Promise((resolve, reject) => {\n"
           "      const parts = [];\n"
           "      let last = -1, asked = 0, held = 0, failed = false;\n"
           "      const ask = () => {\n"
           "        const i = asked++;\n"
           "        pieces.postMessage([reply.list, i]).then((piece) => {\n"
           "          if (failed || (last >= 0 && i > last)) return;\n"
           "          if (typeof piece === 'string') {\n"
           "            parts[i] = JSON.parse(piece);\n"
           "          } else if (piece && typeof piece.last === 'string') {\n"
           "            parts[i] = JSON.parse(piece.last);\n"
           "            last = i;\n"
           "          } else {\n"
           "            throw new Error(" +
           Json(BAD_CALL).dump() +
           ");\n"
           "          }\n"
           "          ++held;\n"
           "          if (last < 0) ask();\n"
           "          else if (held === last + 1) resolve([].concat(...parts));\n"
           "        }).catch((e) => {\n"
           "          if (failed || (last >= 0 && i > last)) return;\n"
           "          failed = true;\n"
           "          reject(e);\n"
           "        });\n"
           "      };\n"
           "      for (let k = 0; k < " +
           std::to_string(PIECES_AHEAD) +
           "; ++k) ask();\n"
           "    });\n"
           "  const api = {};\n"
           "  for (const name of " +
           names.dump() +
           ") {\n"
           "    api[name] = (...args) => {\n"
           // A trailing undefined is an argument the page left out, so the
           // method's default applies; JSON would turn it into a given null.
           "      while (args.length && args[args.length - 1] === undefined) args.pop();\n"
           "      return channel.postMessage(JSON.stringify({method: name, args: args}))\n"
           "        .then(read)\n"
           "        .catch((e) => { throw e instanceof Error ? e : new Error(String(e)); });\n"
           "    };\n"
           "  }\n"
           "  Object.defineProperty(window, '" +
           std::string(SCRIPT_OBJECT) +
           "', {value: Object.freeze(api), enumerable: true});\n"
           "})();\n";
}

// JSON text as a string of the page. Written in ASCII (append_ascii_json) the
// web view copies it straight into a compact one-byte string: a tenth of the
// time it takes to decode the same text from UTF-8, and faster to parse.
JSCValue* page_string(JSCContext* context, std::string ascii_json) {
    auto* held = new std::string(std::move(ascii_json));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return v;
}

// A piece beyond the end of its list: nothing.
void answer_none(WebKitScriptMessageReply* reply, JSCContext* context) {
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
}

Json json_of(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return nullptr;
    GPtr<char> text(jsc_value_to_json(value, 0), g_free);
    if (!text) return nullptr;  // functions and the like have no JSON form
    return parse_json_text_or_discarded(text.get());
}

// A file or folder path of a file: URI, without the query and fragment that
// a page may carry for its own routing.
std::optional<fs::path> file_of(const std::string& uri) {
    if (uri.rfind("file:", 0) != 0) return std::nullopt;
    const std::string bare = uri.substr(0, uri.find_first_of("?#"));
    GPtr<gchar> name(g_filename_from_uri(bare.c_str(), nullptr, nullptr), g_free);
    if (!name) return std::nullopt;
    return fs::path(name.get()).lexically_normal();
}

bool is_outside_address(const std::string& uri) {
    for (const char* scheme : {"http:", "https:", "mailto:", "tel:"})
        if (uri.rfind(scheme, 0) == 0) return true;
    return false;
}

}  // namespace

struct WebViewWindow::Impl : std::enable_shared_from_this<Impl> {
    WindowOptions options;
    ScriptBridge bridge;
    fs::path ui_dir;
    std::thread::id window_thread;

    // Touched on the window's thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool ready = false;
    bool closing = false;
    bool gone = false;
    bool clipboard_set = false;
    std::vector<std::function<void()>> closing_handlers;
    std::vector<std::function<void(bool alive)>> until_ready;
    std::vector<std::weak_ptr<Outcome<Json>>> in_flight;
    // A piece the page asked for before the back end had written it.
    struct Asked {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        // Once answered, the window holds it no more.
        void release() const {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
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
    // The long lists on their way, by the number the page got for each. A
    // page that goes away (reload, another page, its process ended) starts a
    // new page number, and leaves none of them behind.
    std::map<std::uint64_t, List> lists;
    std::uint64_t page_number = 0;
    // Readable from any thread: once set, the window's loop may never turn
    // again, so nothing may wait on it.
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> kept_count{0};
    // Numbers long lists from the calls' own threads.
    std::atomic<std::uint64_t> next_list{1};

    bool on_window_thread() const { return std::this_thread::get_id() == window_thread; }

    // Runs fn on the window's thread: at once there, else queued to its loop.
    void post(std::function<void()> fn) {
        if (on_window_thread()) return fn();
        auto* heap = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    // Runs fn once the page has loaded (and with it the script object), or
    // with false once the window is gone. Window's thread only.
    void when_ready(std::function<void(bool alive)> fn) {
        if (gone) return fn(false);
        if (ready) return fn(true);
        until_ready.push_back(std::move(fn));
    }

    void release_waiting(bool alive) {
        auto waiting = std::move(until_ready);
        until_ready.clear();
        for (auto& fn : waiting) fn(alive);
    }

    // Whether uri lies inside the program's own page folder.
    bool is_own(const std::string& uri) const {
        const auto file = file_of(uri);
        if (!file) return false;
        auto f = file->begin();
        for (auto u = ui_dir.begin(); u != ui_dir.end(); ++u, ++f)
            if (f == file->end() || *f != *u) return false;
        return f != file->end();
    }

    bool shows_own_page() const {
        const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && is_own(uri);
    }

    template <class T>
    T wait(const std::shared_ptr<Outcome<T>>& out) {
        return out->wait(on_window_thread());
    }

    void answer_call(WebKitScriptMessageReply* reply, JSCContext* context, std::string method,
                     Json args);
    void finish_call(WebKitScriptMessageReply* reply, JSCContext* context,
                     std::optional<std::string> result, const std::string& error);

    // The call's first piece is written: the call answers with the list's
    // number, unless its page has gone meanwhile.
    void begin_list(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t page,
                    std::uint64_t id);
    void add_piece(std::uint64_t id, std::string text, bool last);
    void fail_list(std::uint64_t id, const std::string& error);
    void ask_piece(std::uint64_t id, std::uint64_t index, WebKitScriptMessageReply* reply,
                   JSCContext* context);
    // Hands piece index over and forgets its text.
    static void give(List& list, std::uint64_t index, WebKitScriptMessageReply* reply,
                     JSCContext* context);

    void drop(std::map<std::uint64_t, List>::iterator it) {
        List& list = it->second;
        if (list.timer) g_source_remove(list.timer);
        for (auto& [index, asked] : list.waiting) {
            webkit_script_message_reply_return_error_message(
                asked.reply, list.error ? list.error->c_str() : BAD_CALL);
            asked.release();
        }
        lists.erase(it);
        kept_count = lists.size();
    }

    void forget_page() {
        ++page_number;
        while (!lists.empty()) drop(lists.begin());
    }

    // Drops the list once the page has asked for none of its pieces for the
    // whole wait. A piece that waits to be written holds it: then the page
    // waits for the back end, and the call's own end drops it.
    void arm(std::uint64_t id, List& list) {
        if (list.timer) g_source_remove(list.timer);
        list.timer = 0;
        if (!list.waiting.empty()) return;
        using Hold = std::pair<std::weak_ptr<Impl>, std::uint64_t>;
        list.timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(options.piece_wait.count()),
            [](gpointer p) -> gboolean {
                const auto* hold = static_cast<Hold*>(p);
                if (auto impl = hold->first.lock()) {
                    if (const auto it = impl->lists.find(hold->second); it != impl->lists.end()) {
                        it->second.timer = 0;
                        impl->drop(it);
                    }
                }
                return G_SOURCE_REMOVE;
            },
            new Hold(weak_from_this(), id), [](gpointer p) { delete static_cast<Hold*>(p); });
    }
};

namespace {

using Impl = WebViewWindow::Impl;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        impl->ready = false;
        impl->forget_page();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        impl->ready = true;
        impl->release_waiting(true);
    }
}

// Only the program's own pages are shown; an outside address the user opens
// from the page goes to the desktop's browser instead, and nothing else may
// take the window (and with it the script object) away from the page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* impl = static_cast<Impl*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (impl->is_own(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only what the user asked for opens outside, so a script cannot flood
    // the desktop with browser windows.
    if (webkit_navigation_action_is_user_gesture(action) && is_outside_address(uri)) {
        try {
            open_address(uri);
        } catch (const std::exception& e) {
            log::warning(e.what());
        }
    }
    return TRUE;
}

// Calls and piece requests alike come only from the program's own page.
bool admitted(Impl* impl, WebKitScriptMessageReply* reply) {
    if (impl->shows_own_page()) return true;
    log::warning("Odmítnuto volání z cizí stránky.");
    webkit_script_message_reply_return_error_message(reply, "Tato stránka nemá k programu přístup.");
    return false;
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!admitted(impl, reply)) return TRUE;
    std::string method;
    Json args;
    try {
        GPtr<char> text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
        const Json request = text ? parse_json_text(text.get()) : Json();
        method = request.at("method").get<std::string>();
        args = request.value("args", Json::array());
    } catch (const std::exception&) {
        webkit_script_message_reply_return_error_message(reply, "Neplatné volání programu.");
        return TRUE;
    }
    impl->answer_call(reply, jsc_value_get_context(value), std::move(method), std::move(args));
    return TRUE;
}

// A whole number the page sent, or none.
std::optional<std::uint64_t> count_of(JSCValue* array, guint index) {
    JSCValue* v = jsc_value_object_get_property_at_index(array, index);
    std::optional<std::uint64_t> n;
    if (jsc_value_is_number(v)) {
        const double d = jsc_value_to_double(v);
        if (d >= 0 && d < 9007199254740992.0 && std::floor(d) == d) n = static_cast<std::uint64_t>(d);
    }
    g_object_unref(v);
    return n;
}

// The page asks for one piece of a long list as [list, piece].
gboolean on_piece_request(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!admitted(impl, reply)) return TRUE;
    std::optional<std::uint64_t> id, index;
    if (jsc_value_is_array(value)) {
        id = count_of(value, 0);
        index = count_of(value, 1);
    }
    if (!id || !index) {
        webkit_script_message_reply_return_error_message(reply, BAD_CALL);
        return TRUE;
    }
    impl->ask_piece(*id, *index, reply, jsc_value_get_context(value));
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->closing) return FALSE;
    impl->closing = true;
    for (auto& handler : impl->closing_handlers) {
        try {
            handler();
        } catch (...) {
            log::error("Obsluha zavření okna selhala", std::current_exception());
        }
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->gone = true;
    impl->ended = true;
    impl->ready = false;
    impl->view = nullptr;
    impl->window = nullptr;
    impl->release_waiting(false);
    for (auto& weak : impl->in_flight)
        if (auto out = weak.lock()) out->fail(CLOSED);
    impl->in_flight.clear();
    // Hands the copied text to the desktop's clipboard keeper, so that it can
    // still be pasted once the program has ended.
    if (impl->clipboard_set) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    gtk_main_quit();
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<Impl*>(data)->forget_page();
    log::error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                   ? "Zobrazení stránky skončilo pro nedostatek paměti."
                   : "Zobrazení stránky neočekávaně skončilo.");
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Outcome<Json>>> out(
        static_cast<std::shared_ptr<Outcome<Json>>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        (*out)->fail(error ? error->message : "Skript v okně selhal.");
        g_clear_error(&error);
        return;
    }
    Json answer = json_of(value);
    g_object_unref(value);
    (*out)->succeed(std::move(answer));
}

void on_frame(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Outcome<Frame>>> out(
        static_cast<std::shared_ptr<Outcome<Frame>>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        (*out)->fail(error ? error->message : NO_PICTURE);
        g_clear_error(&error);
        return;
    }
    // Both formats keep a pixel as one native 32-bit word, which on a
    // little-endian machine lies in memory as blue, green, red, alpha/unused.
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    Frame frame;
    if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) {
        frame.width = cairo_image_surface_get_width(surface);
        frame.height = cairo_image_surface_get_height(surface);
        frame.stride = cairo_image_surface_get_stride(surface);
        const unsigned char* pixels = cairo_image_surface_get_data(surface);
        if (pixels && frame.width > 0 && frame.height > 0)
            frame.pixels.assign(reinterpret_cast<const char*>(pixels),
                                static_cast<std::size_t>(frame.stride) * frame.height);
        else
            frame = {};
    }
    cairo_surface_destroy(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
        return (*out)->fail(NO_PICTURE);
    (*out)->succeed(std::move(frame));
}

GtkFileChooser* chooser(GtkWidget* parent, const char* title, GtkFileChooserAction action,
                        const char* accept, const std::vector<FileFilter>& filters) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, parent ? GTK_WINDOW(parent) : nullptr, action, "_Zrušit",
                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    return GTK_FILE_CHOOSER(dialog);
}

// Sends a long list to the window's thread piece by piece while the back end
// is still writing it. Runs on the call's thread.
class PieceSink final : public ListSink {
  public:
    PieceSink(std::shared_ptr<Impl> impl, WebKitScriptMessageReply* reply, JSCContext* context,
              std::uint64_t page)
        : ListSink(PIECE_SIZE), impl_(std::move(impl)), reply_(reply), context_(context),
          page_(page) {}

    void run(std::string_view elements, bool last) override {
        std::string piece;
        piece.reserve(elements.size() + elements.size() / 8 + 2);
        piece += '[';
        append_ascii_json(piece, elements);
        piece += ']';
        if (!id_) {
            id_ = impl_->next_list++;
            impl_->post([impl = impl_, reply = reply_, context = context_, page = page_,
                         id = *id_] { impl->begin_list(reply, context, page, id); });
        }
        impl_->post([impl = impl_, id = *id_, piece = std::move(piece), last]() mutable {
            impl->add_piece(id, std::move(piece), last);
        });
        complete_ = last;
    }

    // The list's number once its first piece has gone.
    std::optional<std::uint64_t> id() const { return id_; }
    bool complete() const { return complete_; }

  private:
    std::shared_ptr<Impl> impl_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::uint64_t page_;
    std::optional<std::uint64_t> id_;
    bool complete_ = false;
};

}  // namespace

void WebViewWindow::Impl::answer_call(WebKitScriptMessageReply* reply, JSCContext* context,
                                      std::string method, Json args) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto self = shared_from_this();
    auto work = [self, reply, context, method, args = std::move(args), page = page_number] {
        PieceSink sink(self, reply, context, page);
        std::optional<std::string> result;
        std::string error;
        try {
            ListSink::Lend lend(sink);
            Answer answer = self->bridge.call(method, args);
            if (!answer.is_handed_over()) {
                result.emplace();
                append_ascii_json(*result, std::move(answer).dump());
            }
        } catch (const std::exception& e) {
            error = e.what();
            log::error("Volání „" + method + "“ selhalo", e);
        } catch (...) {
            error = "Neznámá chyba programu.";
            log::error("Volání „" + method + "“ selhalo", std::current_exception());
        }
        if (const auto id = sink.id()) {
            // The call has answered with the list already; what went wrong
            // after its first piece reaches the page through the pieces.
            if (!sink.complete()) {
                if (error.empty()) error = "Neznámá chyba programu.";
                self->post([self, id = *id, error] { self->fail_list(id, error); });
            }
            return;
        }
        self->post([self, reply, context, result = std::move(result),
                    error = std::move(error)]() mutable {
            self->finish_call(reply, context, std::move(result), error);
        });
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::exception& e) {
        log::error("Volání „" + method + "“ nešlo spustit", e);
        finish_call(reply, context, std::nullopt, "Program je přetížen, zkuste to znovu.");
    }
}

void WebViewWindow::Impl::finish_call(WebKitScriptMessageReply* reply, JSCContext* context,
                                      std::optional<std::string> result,
                                      const std::string& error) {
    if (result) {
        JSCValue* v = page_string(context, std::move(*result));
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

void WebViewWindow::Impl::begin_list(WebKitScriptMessageReply* reply, JSCContext* context,
                                     std::uint64_t page, std::uint64_t id) {
    if (page == page_number) {
        List& list = lists[id];
        list.asked = std::chrono::steady_clock::now();
        arm(id, list);
        kept_count = lists.size();
        JSCValue* v = jsc_value_new_object(context, nullptr, nullptr);
        JSCValue* number = jsc_value_new_number(context, static_cast<double>(id));
        jsc_value_object_set_property(v, "list", number);
        g_object_unref(number);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        // A long list for a page that has gone meanwhile is kept for none.
        webkit_script_message_reply_return_error_message(reply, BAD_CALL);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

void WebViewWindow::Impl::give(List& list, std::uint64_t index, WebKitScriptMessageReply* reply,
                               JSCContext* context) {
    JSCValue* v = page_string(context, std::exchange(list.pieces[index], std::string()));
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

void WebViewWindow::Impl::add_piece(std::uint64_t id, std::string text, bool last) {
    const auto it = lists.find(id);
    if (it == lists.end()) return;  // the page went, or stopped asking
    List& list = it->second;
    const std::uint64_t index = list.pieces.size();
    list.pieces.push_back(std::move(text));
    list.taken.push_back(false);
    ++list.untaken;
    list.complete = last;
    if (const auto w = list.waiting.find(index); w != list.waiting.end()) {
        give(list, index, w->second.reply, w->second.context);
        w->second.release();
        list.waiting.erase(w);
    }
    if (last) {
        // The page asked ahead of the end: there is nothing more for it.
        for (auto& [beyond, asked] : list.waiting) {
            answer_none(asked.reply, asked.context);
            asked.release();
        }
        list.waiting.clear();
        if (list.untaken == 0) return drop(it);
    }
    arm(id, list);
}

void WebViewWindow::Impl::fail_list(std::uint64_t id, const std::string& error) {
    const auto it = lists.find(id);
    if (it == lists.end()) return;
    it->second.error = error;
    // The pieces asked for carry the message to the page; else the next one
    // will.
    if (!it->second.waiting.empty()) return drop(it);
    it->second.pieces.clear();
    arm(id, it->second);
}

void WebViewWindow::Impl::ask_piece(std::uint64_t id, std::uint64_t index,
                                    WebKitScriptMessageReply* reply, JSCContext* context) {
    const auto it = lists.find(id);
    const auto refuse = [&](const char* message) {
        webkit_script_message_reply_return_error_message(reply, message);
    };
    if (it == lists.end()) return refuse(BAD_CALL);
    List& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (list.error) {
        refuse(list.error->c_str());
        return drop(it);
    }
    if (list.waiting.empty() && now - list.asked >= options.piece_wait) {
        drop(it);
        return refuse(BAD_CALL);
    }
    list.asked = now;
    if (index < list.pieces.size()) {
        if (list.taken[index]) return refuse(BAD_CALL);
        give(list, index, reply, context);
        if (list.complete && list.untaken == 0) return drop(it);
    } else if (list.complete) {
        // Asked ahead of the end, which the page learns from the last piece.
        answer_none(reply, context);
    } else if (list.waiting.size() >= MOST_WAITING ||
               !list.waiting.emplace(index, Asked{reply, context}).second) {
        return refuse(BAD_CALL);
    } else {
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
    }
    arm(id, list);
}

bool init_gui() {
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

void show_error(const std::string& headline, const std::string& detail) {
    if (!init_gui()) return;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_CLOSE, "%s", headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Temdix");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

WebViewWindow::WebViewWindow(WindowOptions options, ScriptBridge bridge)
    : impl_(std::make_shared<Impl>()) {
    if (!init_gui())
        throw std::runtime_error("Okno nelze otevřít: není k dispozici grafické prostředí.");
    Impl& s = *impl_;
    s.options = std::move(options);
    s.bridge = std::move(bridge);
    s.window_thread = std::this_thread::get_id();
    s.ui_dir = fs::absolute(s.options.page).lexically_normal().parent_path();
    const WindowOptions& o = s.options;

    fs::create_directories(o.storage);
    const std::string data_dir = (o.storage / "data").string();
    const std::string cache_dir = (o.storage / "cache").string();
    WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), "is-ephemeral", TRUE, nullptr));
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!o.languages.empty()) {
        std::vector<const gchar*> langs;
        for (const auto& l : o.languages) langs.push_back(l.c_str());
        langs.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, langs.data());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(s.bridge.methods).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + SCRIPT_OBJECT).c_str(),
                     G_CALLBACK(on_page_call), &s);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, SCRIPT_OBJECT,
                                                                           nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + PIECE_CHANNEL).c_str(),
                     G_CALLBACK(on_piece_request), &s);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, PIECE_CHANNEL.c_str(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    GdkRGBA background;
    if (gdk_rgba_parse(&background, o.background.c_str()))
        webkit_web_view_set_background_color(s.view, &background);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_gone), &s);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(s.window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, o.width, o.height);
    GdkGeometry limits{};
    limits.min_width = o.min_width;
    limits.min_height = o.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (o.icon) {
        GError* error = nullptr;
        if (!gtk_window_set_icon_from_file(win, o.icon->c_str(), &error)) {
            log::warning(std::string("Ikonu okna nelze načíst: ") + error->message);
            g_clear_error(&error);
        }
    } else {
        // The page brings none: the installed program's icon from the theme.
        gtk_window_set_icon_name(win, "temdix");
    }
    if (o.maximized) gtk_window_maximize(win);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), &s);

    GPtr<gchar> uri(
        g_filename_to_uri(fs::absolute(o.page).lexically_normal().c_str(), nullptr, nullptr),
        g_free);
    if (!uri) throw std::runtime_error("Stránku programu nelze otevřít: " + o.page.string());
    // Loading starts now, while the rest of the start-up runs.
    webkit_web_view_load_uri(s.view, uri.get());
}

// The window lives as long as the process: threads may still hold it.
WebViewWindow::~WebViewWindow() = default;

void WebViewWindow::on_closing(std::function<void()> handler) {
    auto impl = impl_;
    impl->post([impl, handler = std::move(handler)] { impl->closing_handlers.push_back(handler); });
}

void WebViewWindow::run() {
    if (!impl_->on_window_thread())
        throw std::logic_error("the window runs on the thread that created it");
    if (impl_->gone) return;
    gtk_widget_show_all(impl_->window);
    gtk_main();
}

Json WebViewWindow::evaluate(const std::string& script) {
    auto impl = impl_;
    if (impl->ended) throw std::runtime_error(CLOSED);
    auto out = std::make_shared<Outcome<Json>>();
    impl->post([impl, out, script] {
        impl->when_ready([impl, out, script](bool alive) {
            if (!alive) return out->fail(CLOSED);
            impl->in_flight.push_back(out);
            std::erase_if(impl->in_flight, [](const auto& w) { return w.expired(); });
            webkit_web_view_evaluate_javascript(
                impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                nullptr, on_evaluated, new std::shared_ptr<Outcome<Json>>(out));
        });
    });
    return impl->wait(out);
}

Frame WebViewWindow::capture_frame() {
    auto impl = impl_;
    if (impl->ended || impl->on_window_thread()) throw std::runtime_error(NO_PICTURE);
    static_assert(std::endian::native == std::endian::little,
                  "the frame's byte order assumes a little-endian machine");
    auto out = std::make_shared<Outcome<Frame>>();
    impl->post([impl, out] {
        if (impl->gone) return out->fail(CLOSED);
        webkit_web_view_get_snapshot(impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_frame,
                                     new std::shared_ptr<Outcome<Frame>>(out));
    });
    auto frame = out->wait_for(CAPTURE_WAIT);
    if (!frame) throw std::runtime_error(NO_PICTURE);
    return std::move(*frame);
}

std::size_t WebViewWindow::kept_answers() const {
    return impl_->kept_count;
}

bool WebViewWindow::set_clipboard_text(const std::string& text) {
    auto impl = impl_;
    if (impl->ended) return false;
    auto put = [impl, text] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Every target the text offers may be kept after the program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        impl->clipboard_set = true;
    };
    if (impl->on_window_thread()) {
        if (impl->gone) return false;
        put();
        return true;
    }
    auto out = std::make_shared<Outcome<bool>>();
    impl->post([impl, out, put] {
        if (!out->claim()) return;
        if (impl->gone) return out->succeed(false);
        put();
        out->succeed(true);
    });
    try {
        if (auto done = out->wait_for(CLIPBOARD_WAIT)) return *done;
        if (out->abandon()) return false;
        return out->wait(false);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<fs::path> WebViewWindow::open_files(const std::vector<FileFilter>& filters,
                                                bool multiple) {
    auto impl = impl_;
    if (impl->ended) return {};
    auto out = std::make_shared<Outcome<std::vector<fs::path>>>();
    impl->post([impl, out, filters, multiple] {
        if (impl->gone) return out->succeed({});
        GtkFileChooser* dialog =
            chooser(impl->window, multiple ? "Vyberte soubory" : "Vyberte soubor",
                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Otevřít", filters);
        gtk_file_chooser_set_select_multiple(dialog, multiple);
        std::vector<fs::path> chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(dialog);
            for (GSList* n = names; n; n = n->next) {
                chosen.emplace_back(static_cast<const char*>(n->data));
                g_free(n->data);
            }
            g_slist_free(names);
        }
        gtk_widget_destroy(GTK_WIDGET(dialog));
        out->succeed(std::move(chosen));
    });
    return impl->wait(out);
}

std::optional<fs::path> WebViewWindow::save_file(const std::string& proposed_name,
                                                 const std::vector<FileFilter>& filters) {
    auto impl = impl_;
    if (impl->ended) return std::nullopt;
    auto out = std::make_shared<Outcome<std::optional<fs::path>>>();
    impl->post([impl, out, proposed_name, filters] {
        if (impl->gone) return out->succeed(std::nullopt);
        GtkFileChooser* dialog =
            chooser(impl->window, "Uložit jako", GTK_FILE_CHOOSER_ACTION_SAVE, "_Uložit", filters);
        gtk_file_chooser_set_do_overwrite_confirmation(dialog, TRUE);
        gtk_file_chooser_set_current_name(dialog, proposed_name.c_str());
        std::optional<fs::path> chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GPtr<gchar> name(gtk_file_chooser_get_filename(dialog), g_free);
            if (name) chosen = fs::path(name.get());
        }
        gtk_widget_destroy(GTK_WIDGET(dialog));
        out->succeed(std::move(chosen));
    });
    return impl->wait(out);
}

void WebViewWindow::close() {
    auto impl = impl_;
    impl->post([impl] {
        if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
    });
}

}  // namespace temdix::platform
