// The real window on a virtual display: the page's picture and the desktop
// clipboard, through the page methods that use them, the script object in
// every load of the page, the notice in place of a missing page, and long
// lists reaching the page in pieces.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/json_text.hpp"
#include "app/photos/image.hpp"
#include "app/shell/api.hpp"
#include "platform/webview.hpp"
#include "fake_server.hpp"
#include "support.hpp"

// Last: its macros (None, Status, Bool) would clash with the names above.
#include <X11/Xlib.h>

namespace temdix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small window on a virtual display, showing a plain page of one colour.
class WebViewTest : public ::testing::Test {
  protected:
    // One display for the whole process: the toolkit stays on the display it
    // first opened.
    static const test::Xvfb& display() {
        static const test::Xvfb x;
        return x;
    }

    void SetUp() override {
        const std::string& name = display().name();
        ASSERT_FALSE(name.empty()) << "Xvfb did not start";
        setenv("DISPLAY", name.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(platform::init_gui());
        fs::create_directories(dir.path() / "ui");
        std::ofstream(dir.path() / "ui" / "index.html")
            << "<!DOCTYPE html><html><body style='margin:0;background:#1e90c8'></body></html>";
        options.title = "Zkouška";
        options.page = dir.path() / "ui" / "index.html";
        options.storage = dir.path() / "webview";
        options.width = 640;
        options.height = 400;
        options.min_width = 320;
        options.min_height = 200;
        options.maximized = false;
    }

    test::TempDir dir;
    platform::WindowOptions options;
};

// Whether a top-level window of this title is shown on the display, as the
// X server itself has it at this moment.
bool shown(const std::string& title) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("no display");
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    ::Window root, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* text = nullptr;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
            if (XGetWindowProperty(d, children[i], name, 0, 1024, False, AnyPropertyType, &type, &format,
                                   &count, &after, &text) == Success &&
                text) {
                found = std::string(reinterpret_cast<char*>(text), count) == title;
                XFree(text);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return found;
}

// Runs the page's side of a test on a thread of its own while the window's
// loop runs here; a failure there fails the test, and the window closes after.
void drive(platform::WebViewWindow& window, const std::function<void()>& steps) {
    std::thread page([&] {
        try {
            steps();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        window.close();
    });
    window.run();
    page.join();
}

TEST_F(WebViewTest, CapturesThePageAndPutsTextOnTheClipboard) {
    platform::WebViewWindow window(options,
                                   {{}, [](const std::string&, const Json&) { return Json(); }});
    Database db(dir.path() / "temdix.db");
    Api api(db);
    api._attach_window(&window);

    const std::string text = "Příliš žluťoučký kůň 😀";
    Json shot;
    Json copied;
    drive(window, [&] {
        window.evaluate("1");  // the page has loaded
        shot = api.call("capture_screen", Json::array());
        copied = api.call("copy_text", {text});
    });

    ASSERT_EQ(shot["ok"], true) << shot;
    const std::string preview = shot["preview"].get<std::string>();
    const image::Image im =
        image::Image::open_bytes(codec::base64_lenient(preview.substr(preview.find(',') + 1)));
    EXPECT_EQ(im.size(), (image::Size{640, 400}));
    const auto px = im.vips().getpoint(320, 200);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_NEAR(px[0], 0x1e, 4);
    EXPECT_NEAR(px[1], 0x90, 4);
    EXPECT_NEAR(px[2], 0xc8, 4);

    EXPECT_EQ(copied, true);
    gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(held), text);
    g_free(held);
}

// The window closes while the round a page's feedback message started waits
// on the service's own server: the program's close, as after the window's
// loop in the program, takes well under a second whatever the server does,
// and the message stays for the next round.
TEST_F(WebViewTest, TheCloseEndsTheRoundsThatWaitOnAServer) {
    unsetenv("TEMDIX_HOME");
    unsetenv("TEMDIX_NAHLED");
    test::use_scratch_folders(dir.path());
    const config::Endpoints saved = config::endpoints();
    const struct Case {
        const char* what;
        std::chrono::milliseconds answer_after;
    } cases[] = {{"a server answering after 20 s", 20s}, {"a server that never answers", 600s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeServer fake;
        fake.on([&](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/v1/feedback") fake.stall(c.answer_after);
            res.set_content(R"({"ok":true,"accepted":[1]})", "application/json");
        });
        auto e = saved;
        e.server.url = fake.url();
        config::set_endpoints(e);
        const fs::path store = dir.path() / (std::string(c.what) + ".db");
        {
            Database db(store);
            Api api(db);
            api.cloud_toggle(false);
            platform::WebViewWindow window(
                options, {Api::method_names(),
                          [&api](const std::string& method, const Json& args) { return api.answer(method, args); }});
            api._attach_window(&window);
            bool was_shown = false, shown_while_closing = true;
            // A step of the close that takes its time (the backup before an
            // update's installer) finds the window off the screen already.
            window.on_closing([&] { shown_while_closing = shown(options.title); });
            drive(window, [&] {
                window.evaluate("1");  // the page has loaded
                was_shown = shown(options.title);
                ASSERT_EQ(api.call("send_feedback", {"bug", "Nejde tisk."}), true);
                ASSERT_TRUE(test::eventually([&] { return !fake.requests().empty() && fake.requests().back().target == "/v1/feedback"; }));
            });
            EXPECT_TRUE(was_shown);
            EXPECT_FALSE(shown_while_closing);
            EXPECT_FALSE(shown(options.title));
            // The close alone: the window's own teardown, which a loaded
            // machine under a checker makes long, is not the close's.
            const auto closing = std::chrono::steady_clock::now();
            EXPECT_TRUE(api._close(10s));
            EXPECT_LT(std::chrono::steady_clock::now() - closing, 1000ms * test::SLOWER);
        }
        Database db(store);
        EXPECT_EQ(db.q("SELECT id FROM feedback WHERE sent_at IS NULL").size(), 1u);
    }
    config::set_endpoints(saved);
}

// Started without its page, the window shows in Czech which file it looked
// for, the name as it is even where it reads as markup.
TEST_F(WebViewTest, WithoutItsPageSaysWhichFileItLookedFor) {
    options.page = dir.path() / "ui <b>&amp;" / "index.html";
    platform::WebViewWindow window(options,
                                   {{}, [](const std::string&, const Json&) { return Json(); }});
    Json lang, text;
    drive(window, [&] {
        lang = window.evaluate("document.documentElement.lang");
        text = window.evaluate("document.body.innerText");
    });
    EXPECT_EQ(lang, Json("cs"));
    ASSERT_TRUE(text.is_string()) << text;
    const std::string shown = text.get<std::string>();
    EXPECT_NE(shown.find("Stránka programu chybí"), std::string::npos) << shown;
    EXPECT_NE(shown.find(options.page.string()), std::string::npos) << shown;
}

// The page's own script looks for the object as the page is parsed, at the
// first load and at each reload. A document takes the window's scripts when
// its first element is made, at times only after the window heard of its
// commit and gave the next load a key of its own: many loads give that
// moment many chances to leave one without the object.
TEST_F(WebViewTest, EveryLoadHasTheScriptObjectBeforeThePageScriptRuns) {
    std::ofstream(options.page) << "<!DOCTYPE html><html><head><script>window.seen = typeof "
                                   "window.temdix;</script></head><body></body></html>";
    platform::WebViewWindow window(
        options, {{"tree"}, [](const std::string&, const Json&) { return Json(); }});
    constexpr int LOADS = 300;
    int without = 0;
    drive(window, [&] {
        window.evaluate("1");
        for (int load = 0; load < LOADS; ++load) {
            if (load > 0) window.evaluate("window.reloading = true; location.reload(); 0");
            // Asked until the new document has been parsed whole.
            Json seen;
            ASSERT_TRUE(test::eventually([&] {
                seen = window.evaluate(
                    "window.reloading || document.readyState !== 'complete' ? null : window.seen");
                return !seen.is_null();
            })) << "load " << load;
            if (!seen.is_string() || seen.get<std::string>() != "object") ++without;
        }
    });
    EXPECT_EQ(without, 0) << "of " << LOADS << " loads";
}

// A list of several megabytes whose texts hold the characters that end
// elements and strings, so that a cut anywhere but between elements shows.
Json long_list() {
    Json list = Json::array();
    for (int i = 0; i < 9000; ++i)
        list.push_back({{"id", i},
                        {"name", "Zákazník \"Dvořák\", ] } [ { \\ " + std::to_string(i)},
                        {"note", std::string(i % 7 * 40, 'x') + "\n\t😀"},
                        {"cars", i % 3 ? Json::array({{{"spz", "1A2 3456"}}, {{"spz", "],"}}})
                                       : Json::array()},
                        {"archived", i % 5 == 0},
                        {"last", nullptr}});
    return list;
}

// Written for the page as the back end writes its lists, pausing now and then
// as a read from the store would, so that the page mostly asks for pieces
// before they exist. Fails after the elements when failure is given. The
// pauses only vary the order of events; every check holds in either order.
Answer written(const Json& list, const std::string& failure = {}) {
    JsonWriter w = JsonWriter::page_list();
    w.begin_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i % 1000 == 0) std::this_thread::sleep_for(5ms);
        w.value(list[i]);
    }
    if (!failure.empty()) {
        std::this_thread::sleep_for(300ms);
        throw std::runtime_error(failure);
    }
    return w.end_array().answer();
}

// Runs script in the page until the Promise it makes settles, and answers
// what it gave or, when it was rejected, the rejection's message.
Json settled(platform::WebViewWindow& window, const std::string& promise) {
    window.evaluate("window.done = false; (" + promise +
                    ").then((v) => { window.got = {value: v}; }, (e) => { window.got = "
                    "{error: e instanceof Error ? e.message : 'not an Error'}; })"
                    ".then(() => { window.done = true; }); 0");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (window.evaluate("window.done") != true) {
        if (std::chrono::steady_clock::now() > end) return "no answer";
        std::this_thread::sleep_for(20ms);
    }
    return window.evaluate("window.got");
}

bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

const char* const BAD_CALL = "Neplatné volání programu.";

// The back end's calls run on threads of their own, which may outlive the
// window; a test waits for them to end before what they use goes.
struct Running {
    std::atomic<int> calls{0};
    struct Call {
        explicit Call(Running& r) : r_(r) { ++r_.calls; }
        ~Call() { --r_.calls; }
        Running& r_;
    };
    bool ended() {
        return eventually([&] { return calls == 0; });
    }
};

TEST_F(WebViewTest, LongListsReachThePageWholeAndLeaveNothingBehind) {
    const Json list = long_list();
    ASSERT_GT(written(list).dump().size(), 2u << 20);
    const std::string failure = "Seznam zákazníků se nepodařilo dočíst.";
    Running running;
    platform::WebViewWindow window(
        options,
        {{"list", "tree", "broken"}, [&](const std::string& method, const Json&) -> Answer {
             const Running::Call call(running);
             if (method == "list") return written(list);
             if (method == "broken") return written(list, failure);
             return list;  // the same value as one reply
         }});
    // A failed assertion leaves the steps early; the window still closes.
    const auto steps = [&] {
        window.evaluate("1");  // the page has loaded
        // As the page's own text, which keeps every key in its place.
        const Json expected = {{"value", page_json(list)}};
        const Json tree = settled(window, "window.temdix.tree().then(JSON.stringify)");
        EXPECT_TRUE(tree == expected) << tree.dump().substr(0, 200);
        const Json pieces = settled(window, "window.temdix.list().then(JSON.stringify)");
        EXPECT_TRUE(pieces == expected) << pieces.dump().substr(0, 200);
        EXPECT_EQ(window.kept_answers(), 0u);
        // The back end fails after the first pieces went: the call still
        // rejects with its message, and nothing stays behind.
        EXPECT_EQ(settled(window, "window.temdix.broken()"), Json({{"error", failure}}));
        EXPECT_TRUE(eventually([&] { return window.kept_answers() == 0; }));

        // Without the key of this page load nothing is served: no call, no
        // piece of a list by its number.
        const std::string call = "window.webkit.messageHandlers.temdix.postMessage";
        const std::string ask = "window.webkit.messageHandlers.temdix_piece.postMessage";
        EXPECT_EQ(settled(window, call + "(JSON.stringify({method: 'list', args: []}))"),
                  Json({{"value", nullptr}}));
        EXPECT_EQ(settled(window, call + "(JSON.stringify({key: 'x', method: 'list', args: []}))"),
                  Json({{"value", nullptr}}));
        EXPECT_EQ(window.kept_answers(), 0u);

        // The page's own script holds the key; speaking for the page, the
        // test reads it off a message on its way.
        const Json key = settled(window, R"(new Promise((resolve) => {
              const h = window.webkit.messageHandlers.temdix, post = h.postMessage;
              h.postMessage = function (m) {
                h.postMessage = post;
                resolve(JSON.parse(m).key);
                return post.call(h, m);
              };
              window.temdix.tree();
            }))")["value"];
        ASSERT_TRUE(key.is_string()) << key;
        const std::string k = key.dump();
        // The page's own channels, asked the way a faulty page could: every
        // piece that cannot be had is the same refusal.
        const Json reply =
            settled(window, call + "(JSON.stringify({key: " + k + ", method: 'list', args: []}))");
        ASSERT_TRUE(reply["value"].is_object()) << reply.dump().substr(0, 200);
        const std::string id = reply["value"]["list"].dump();
        EXPECT_EQ(window.kept_answers(), 1u);
        EXPECT_EQ(settled(window, ask + "([" + id + ", 0])"), Json({{"error", BAD_CALL}}));
        const Json first = settled(window, ask + "([" + k + ", " + id + ", 0])");
        EXPECT_TRUE(first["value"].is_string()) << first.dump().substr(0, 200);
        for (const std::string& bad :
             {"[" + k + ", " + id + ", 0]", "[" + k + ", " + id + ", -1]",
              "[" + k + ", " + id + ", 0.5]", "[" + k + ", " + id + " + 1000, 1]",
              "[" + k + ", " + id + "]", "'" + id + ", 1'", "[" + id + ", 1]",
              "{key: " + k + ", id: " + id + ", piece: 1}"})
            EXPECT_EQ(settled(window, ask + "(" + bad + ")"), Json({{"error", BAD_CALL}}))
                << bad;
        // Far beyond the end, as the page's asking ahead may come: nothing.
        EXPECT_EQ(settled(window, ask + "([" + k + ", " + id + ", 100000])"),
                  Json({{"value", nullptr}}));
        EXPECT_EQ(window.kept_answers(), 1u);

        // A reload in the middle leaves no text behind; what the gone page
        // would have asked for next is refused, and its key serves no call.
        window.evaluate("location.reload(); 0");
        EXPECT_TRUE(eventually([&] { return window.kept_answers() == 0; }));
        EXPECT_TRUE(
            eventually([&] { return window.evaluate("window.got === undefined") == true; }));
        EXPECT_EQ(settled(window, ask + "([" + k + ", " + id + ", 1])"),
                  Json({{"error", BAD_CALL}}));
        EXPECT_EQ(settled(window, call + "(JSON.stringify({key: " + k + ", method: 'tree'}))"),
                  Json({{"value", nullptr}}));
        // The new page's own calls go on as before.
        EXPECT_TRUE(settled(window, "window.temdix.list().then(JSON.stringify)") == expected);
    };
    drive(window, steps);
    EXPECT_TRUE(running.ended());
}

TEST_F(WebViewTest, AListWhosePageWentStopsAtItsNextElement) {
    // Written until its page has gone: the list's first pieces are out, the
    // writer waits for the test to reload the page and then goes on, as a
    // read of a large store would still be going.
    std::mutex m;
    std::condition_variable cv;
    bool pieces_out = false, go_on = false, stopped = false, finished = false;
    std::size_t after_reload = 0;
    Running running;
    platform::WebViewWindow window(
        options, {{"endless"}, [&](const std::string&, const Json&) -> Answer {
                      const Running::Call call(running);
                      const Json element = long_list()[1];
                      JsonWriter w = JsonWriter::page_list();
                      w.begin_array();
                      try {
                          // Some 4 MiB: several pieces, the last of them held back.
                          for (int i = 0; i < 20000; ++i) w.value(element);
                          {
                              std::unique_lock g(m);
                              pieces_out = true;
                              cv.notify_all();
                              cv.wait_for(g, 20s, [&] { return go_on; });
                          }
                          for (int i = 0; i < 100000; ++i, ++after_reload) w.value(element);
                      } catch (const ListCancelled&) {
                          std::lock_guard g(m);
                          stopped = finished = true;
                          cv.notify_all();
                          throw;
                      }
                      std::lock_guard g(m);
                      finished = true;
                      cv.notify_all();
                      return w.end_array().answer();
                  }});
    drive(window, [&] {
        window.evaluate("1");
        window.evaluate("window.temdix.endless(); 0");
        {
            std::unique_lock g(m);
            EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return pieces_out; }));
        }
        EXPECT_TRUE(eventually([&] { return window.kept_answers() == 1; }));
        window.evaluate("location.reload(); 0");
        EXPECT_TRUE(eventually([&] { return window.kept_answers() == 0; }));
        std::unique_lock g(m);
        go_on = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return finished; }));
        EXPECT_TRUE(stopped);
        EXPECT_EQ(after_reload, 0u);
    });
    EXPECT_TRUE(running.ended());
}

TEST_F(WebViewTest, AStalledListRejectsTheCall) {
    // No wait at all: the page's first piece request already comes too late.
    options.piece_wait = 0ms;
    const Json list = long_list();
    Running running;
    platform::WebViewWindow window(options, {{"list"}, [&](const std::string&, const Json&) {
                                                 const Running::Call call(running);
                                                 return written(list);
                                             }});
    drive(window, [&] {
        window.evaluate("1");
        EXPECT_EQ(settled(window, "window.temdix.list()"), Json({{"error", BAD_CALL}}));
        EXPECT_TRUE(eventually([&] { return window.kept_answers() == 0; }));
    });
    EXPECT_TRUE(running.ended());
}

}  // namespace
}  // namespace temdix

