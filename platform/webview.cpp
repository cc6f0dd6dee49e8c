#include "platform/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/core/codec.hpp"
#include "app/core/crypto.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "bridge_script.hpp"
#include "platform/desktop.hpp"
#include "platform/page_keys.hpp"
#include "platform/pieces.hpp"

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
constexpr auto CAPTURE_WAIT = std::chrono::seconds(5);
constexpr auto CLIPBOARD_WAIT = std::chrono::milliseconds(500);

// A web process that ends again this soon after the last one is not started
// a third time: the page would only take it down again.
constexpr auto CRASH_WINDOW = std::chrono::seconds(30);

// What the window shows in place of the program's page: a headline and what
// follows it, both HTML.
std::string notice_page(const std::string& headline, const std::string& body) {
    return "<!DOCTYPE html><html lang=\"cs\"><head><meta charset=\"utf-8\"></head>"
           "<body style=\"font:16px sans-serif;margin:40px\"><h1>" +
           headline + "</h1>" + body + "</body></html>";
}

const std::string CRASHED_PAGE = notice_page(
    "Stránku programu nelze zobrazit",
    "<p>Zobrazení stránky opakovaně neočekávaně skončilo. Zavřete program a spusťte jej "
    "znovu.</p>");

// A file name as text a page shows: readable whatever its bytes, and no markup.
std::string shown_name(const fs::path& file) {
    GPtr<gchar> name(g_filename_display_name(file.c_str()), g_free);
    GPtr<gchar> text(g_markup_escape_text(name.get(), -1), g_free);
    return text.get();
}

// The page asks for a long list's pieces here, apart from its calls.
const std::string PIECE_CHANNEL = std::string(SCRIPT_OBJECT) + "_piece";
// The page's script object (bridge.js) made for one page load's key.
std::string bridge_script(const std::vector<std::string>& methods, const std::string& key) {
    const Json made_for = {{"key", key},           {"object", SCRIPT_OBJECT},
                           {"calls", SCRIPT_OBJECT}, {"pieces", PIECE_CHANNEL},
                           {"methods", methods},   {"badCall", BAD_CALL},
                           {"ahead", PIECES_AHEAD}};
    return std::string("(") + BRIDGE_SCRIPT + "\n)(" + made_for.dump() + ");\n";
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

bool is_web_address(const std::string& uri) {
    return uri.starts_with("http:") || uri.starts_with("https:");
}

bool is_outside_address(const std::string& uri) {
    return is_web_address(uri) || uri.starts_with("mailto:") || uri.starts_with("tel:");
}

}  // namespace

struct WebViewWindow::Impl : std::enable_shared_from_this<Impl> {
    WindowOptions options;
    ScriptBridge bridge;
    fs::path ui_dir;
    std::thread::id window_thread;

    // The window's life, on its own thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool ready = false;
    bool closing = false;
    bool gone = false;
    bool clipboard_set = false;
    std::vector<std::function<void()>> closing_handlers;
    std::vector<std::function<void(bool alive)>> until_ready;
    std::vector<std::weak_ptr<Outcome<Json>>> in_flight;
    // Readable from any thread: once set, the window's loop may never turn
    // again, so nothing may wait on it.
    std::atomic<bool> ended{false};

    // The page on screen and what is on its way to it, on the window's thread
    // only. Which load it is and which messages are its own: keys (made once
    // the content manager, which takes the script, exists).
    std::optional<PageKeys> keys;
    WebKitUserContentManager* content = nullptr;
    // The script that the next document of the top frame gets, held until
    // the next one replaces it or the window goes.
    WebKitUserScript* installed = nullptr;
    // The long lists on their way; a page that goes away (a new document,
    // its process ended) leaves none of them behind.
    std::shared_ptr<Pieces> pieces;
    // Set once the page it was made for has gone; the lists being written
    // for it stop at their next element.
    std::shared_ptr<std::atomic<bool>> page_gone = std::make_shared<std::atomic<bool>>(false);
    bool refusal_logged = false;

    // The page's file and address. The web process's ends: the page loads
    // again after one, an error page shows after a second one soon after.
    fs::path page_file;
    std::string page_uri;
    struct Crashes {
        std::optional<std::chrono::steady_clock::time_point> last;
        bool shown = false;
    } crashes;

    // What other threads give the window's thread to do, oldest first, each
    // holding the window until it has run.
    struct Posted {
        std::shared_ptr<Impl> window;
        std::function<void()> fn;
    };
    std::mutex posted_m;
    std::deque<Posted> posted;

    bool on_window_thread() const { return std::this_thread::get_id() == window_thread; }

    // Runs fn on the window's thread: at once there, else queued to its loop.
    void post(std::function<void()> fn) {
        if (on_window_thread()) return fn();
        {
            std::lock_guard g(posted_m);
            posted.push_back({shared_from_this(), std::move(fn)});
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, this, nullptr);
    }

    // One idle call of the window's loop, added with each work posted: it
    // runs the oldest one waiting.
    static gboolean run_posted(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        Posted work;
        {
            std::lock_guard g(impl->posted_m);
            work = std::move(impl->posted.front());
            impl->posted.pop_front();
        }
        work.fn();
        return G_SOURCE_REMOVE;
    }

    // Loads the program's page. Without it the web view would show its own
    // English error; the window says in Czech which file it looked for.
    void show_page() {
        std::error_code error;
        if (fs::is_regular_file(page_file, error)) {
            webkit_web_view_load_uri(view, page_uri.c_str());
            return;
        }
        log::error("Stránka programu chybí: " + page_file.string());
        const std::string notice = notice_page(
            "Stránka programu chybí",
            "<p>Program ji hledal v souboru:</p><p><code>" + shown_name(page_file) + "</code></p>");
        webkit_web_view_load_alternate_html(view, notice.c_str(), "about:blank", nullptr);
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
    void finish_call(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t page,
                     std::optional<std::string> result, const std::string& error);

    // The page on screen went: what was on its way to it goes too.
    void page_went() {
        page_gone->store(true);
        page_gone = std::make_shared<std::atomic<bool>>(false);
        pieces->clear();
        refusal_logged = false;
    }

    // The script with this key for the next document of the top frame. A
    // document takes the scripts the web process holds when its first
    // element is made, which may be after the window heard of its commit and
    // installs the next key: the new script goes in before the old one goes,
    // so a document always finds one.
    void install_script(const std::string& key) {
        WebKitUserScript* script = webkit_user_script_new(
            bridge_script(bridge.methods, key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        if (installed) {
            webkit_user_content_manager_remove_script(content, installed);
            webkit_user_script_unref(installed);
        }
        installed = script;
    }

    // Whether a message with this key comes from the shown page's own
    // script; anything else (another frame, a replaced page, a page not the
    // program's) is refused.
    bool admits(const std::string& key) { return shows_own_page() && keys->admits(key); }

    void log_refusal() {
        if (refusal_logged) return;  // a frame in a loop must not fill the log
        refusal_logged = true;
        log::warning("Odmítnuta zpráva, která nepochází od zobrazené stránky programu.");
    }

    // The call's first piece is written: the call answers with the list's
    // number, unless its page has gone meanwhile.
    void begin_list(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t page,
                    std::uint64_t id);
};

namespace {

using Impl = WebViewWindow::Impl;

PageKeys::Load load_of(WebKitLoadEvent event) {
    switch (event) {
        case WEBKIT_LOAD_STARTED: return PageKeys::Load::started;
        case WEBKIT_LOAD_REDIRECTED: return PageKeys::Load::redirected;
        case WEBKIT_LOAD_COMMITTED: return PageKeys::Load::committed;
        case WEBKIT_LOAD_FINISHED: break;
    }
    return PageKeys::Load::finished;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) impl->ready = false;
    if (impl->keys->loaded(load_of(event))) impl->page_went();
    if (event == WEBKIT_LOAD_FINISHED) {
        impl->ready = true;
        impl->release_waiting(true);
    }
}

// Only what the user asked for opens outside, so a script cannot flood the
// desktop with browser windows.
void open_outside(WebKitNavigationAction* action, const std::string& uri) {
    if (!webkit_navigation_action_is_user_gesture(action)) return;
    try {
        open_address(uri);
    } catch (const std::exception& e) {
        log::warning(e.what());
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
    if (is_outside_address(uri)) open_outside(action, uri);
    return TRUE;
}

// The page asks for a window of its own (window.open): the window opens none,
// but a web address the user asked for goes to the browser, as a link to a
// new window does.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_web_address(uri)) open_outside(action, uri);
    return nullptr;
}

// A call comes as the JSON text {key, method, args}.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCContext* context = jsc_value_get_context(value);
    Json request;
    try {
        GPtr<char> text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
        request = text ? parse_json_text(text.get()) : Json();
    } catch (const std::exception&) {
    }
    const Json* key = request.is_object() ? &request["key"] : nullptr;
    if (!key || !key->is_string() || !impl->admits(key->get<std::string>())) {
        impl->log_refusal();
        answer_nothing(reply, context);
        return TRUE;
    }
    std::string method;
    Json args;
    try {
        method = request.at("method").get<std::string>();
        args = request.value("args", Json::array());
    } catch (const std::exception&) {
        webkit_script_message_reply_return_error_message(reply, BAD_CALL);
        return TRUE;
    }
    impl->answer_call(reply, context, std::move(method), std::move(args));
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

// The key a piece request starts with, or none.
std::string key_of(JSCValue* array) {
    JSCValue* v = jsc_value_object_get_property_at_index(array, 0);
    GPtr<char> text(jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr, g_free);
    g_object_unref(v);
    return text ? std::string(text.get()) : std::string();
}

// The page asks for one piece of a long list as [key, list, piece].
gboolean on_piece_request(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!jsc_value_is_array(value) || !impl->admits(key_of(value))) {
        impl->log_refusal();
        webkit_script_message_reply_return_error_message(reply, BAD_CALL);
        return TRUE;
    }
    const std::optional<std::uint64_t> id = count_of(value, 1), index = count_of(value, 2);
    if (!id || !index) {
        webkit_script_message_reply_return_error_message(reply, BAD_CALL);
        return TRUE;
    }
    impl->pieces->ask(*id, *index, reply, jsc_value_get_context(value));
    return TRUE;
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->closing) return FALSE;
    impl->closing = true;
    // The window leaves the screen as the close begins, whatever its steps
    // still wait for (a backup before an update's installer, the rounds
    // ending): the shop sees the program closing, not hanging.
    gtk_widget_hide(window);
    gdk_display_sync(gtk_widget_get_display(window));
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
    if (impl->installed) webkit_user_script_unref(std::exchange(impl->installed, nullptr));
    impl->release_waiting(false);
    for (auto& weak : impl->in_flight)
        if (auto out = weak.lock()) out->fail(CLOSED);
    impl->in_flight.clear();
    // Hands the copied text to the desktop's clipboard keeper, so that it can
    // still be pasted once the program has ended.
    if (impl->clipboard_set) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    gtk_main_quit();
}

// The page's process ended without the program asking (the system ran out of
// memory, it crashed, someone killed it): the page loads again. A second end
// soon after shows an error page instead, which the page could not take
// down again in a loop.
void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                         gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->keys->forget();
    impl->page_went();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->gone) return;
    log::error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                   ? "Zobrazení stránky skončilo pro nedostatek paměti."
                   : "Zobrazení stránky neočekávaně skončilo.");
    const auto now = std::chrono::steady_clock::now();
    Impl::Crashes& crashes = impl->crashes;
    const bool again = crashes.last && now - *crashes.last < CRASH_WINDOW;
    crashes.last = now;
    if (!again) {
        crashes.shown = false;
        log::info("Stránka programu se načítá znovu.");
        impl->show_page();
    } else if (!crashes.shown) {
        crashes.shown = true;
        webkit_web_view_load_alternate_html(view, CRASHED_PAGE.c_str(), "about:blank", nullptr);
    }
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

// WebKit leaves a few small blocks it makes while it builds a view, which at
// the process's end point only at one another: the leak checker is told to
// leave what this function allocates alone (scripts/lsan.supp), so it does
// nothing but build the view and is never folded into its caller.
G_GNUC_NO_INLINE WebKitWebView* new_web_view(WebKitWebContext* context,
                                             WebKitUserContentManager* content,
                                             WebKitSettings* settings) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
}

}  // namespace

void WebViewWindow::Impl::answer_call(WebKitScriptMessageReply* reply, JSCContext* context,
                                      std::string method, Json args) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto self = shared_from_this();
    auto work = [self, reply, context, method, args = std::move(args), page = keys->page(),
                 gone = page_gone] {
        PieceSink sink(
            self->pieces,
            [self, reply, context, page](std::uint64_t id) {
                self->begin_list(reply, context, page, id);
            },
            gone);
        std::optional<std::string> result;
        std::string error;
        try {
            ListSink::Lend lend(sink);
            Answer answer = self->bridge.call(method, args);
            if (!answer.is_handed_over()) {
                result.emplace();
                append_ascii_json(*result, std::move(answer).dump());
            }
        } catch (const ListCancelled&) {
            // Its page has gone and so has every list of it: nothing to tell.
            result.reset();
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
                self->post([self, id = *id, error] { self->pieces->fail(id, error); });
            }
            return;
        }
        self->post([self, reply, context, page, result = std::move(result),
                    error = std::move(error)]() mutable {
            self->finish_call(reply, context, page, std::move(result), error);
        });
    };
    try {
        // Left to end with the process: the bridge object counts the call
        // until its answer is made, and the program's close waits for that
        // (up to its limit) before it lets the store go; after it the thread
        // only logs a failure (past the close, to standard error) and hands
        // the answer to the window's own loop.
        std::thread(std::move(work)).detach();
    } catch (const std::exception& e) {
        log::error("Volání „" + method + "“ nešlo spustit", e);
        finish_call(reply, context, keys->page(), std::nullopt,
                    "Program je přetížen, zkuste to znovu.");
    }
}

void WebViewWindow::Impl::finish_call(WebKitScriptMessageReply* reply, JSCContext* context,
                                      std::uint64_t page, std::optional<std::string> result,
                                      const std::string& error) {
    if (page != keys->page()) {
        // Meant for a page that has gone: a replaced one that still runs
        // would only call on.
        answer_nothing(reply, context);
    } else if (result) {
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
    if (page == keys->page()) {
        pieces->open(id, reply, context);
    } else {
        // A long list for a page that has gone meanwhile is kept for none.
        answer_nothing(reply, context);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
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
    s.pieces = std::make_shared<Pieces>(
        s.options.piece_wait, [impl = std::weak_ptr<Impl>(impl_)](std::function<void()> fn) {
            if (auto held = impl.lock()) held->post(std::move(fn));
        });
    s.page_file = fs::absolute(s.options.page).lexically_normal();
    s.ui_dir = s.page_file.parent_path();
    const WindowOptions& o = s.options;

    files::private_directory(o.storage);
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
    s.content = content;
    s.keys.emplace([] { return codec::hex(crypto::random_bytes(16)); },
                   [&s](const std::string& key) { s.install_script(key); });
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

    s.view = new_web_view(context, content, settings);
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    GdkRGBA background;
    if (gdk_rgba_parse(&background, o.background.c_str()))
        webkit_web_view_set_background_color(s.view, &background);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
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

    GPtr<gchar> uri(g_filename_to_uri(s.page_file.c_str(), nullptr, nullptr), g_free);
    if (!uri) throw std::runtime_error("Stránku programu nelze otevřít: " + o.page.string());
    s.page_uri = uri.get();
    // Loading starts now, while the rest of the start-up runs.
    s.show_page();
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
    return impl_->pieces->count();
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
