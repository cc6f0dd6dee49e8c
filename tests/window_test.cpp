// The real program on a virtual display: it is copied beside a test page that
// checks the bridge from inside and shows its verdict as its colour, which the
// test reads off the screen. Each run ends the program the way a window
// manager or the desktop session would and then inspects what it left behind.

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/store/db.hpp"
#include "support.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace temdix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
    const auto end = Clock::now() + limit * test::SLOWER;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    std::optional<int> code;
    eventually(limit, [&] {
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    });
    return code;
}

struct Rgb {
    int r, g, b;
    bool near(Rgb o) const {
        return std::abs(r - o.r) < 12 && std::abs(g - o.g) < 12 && std::abs(b - o.b) < 12;
    }
};
std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// The page's verdict colours.
constexpr Rgb PASSED{0x2e, 0x7d, 0x32};
constexpr Rgb FAILED{0xc6, 0x28, 0x28};
constexpr Rgb RELOADED{0x15, 0x65, 0xc0};

// The display as a window manager sees it.
class Screen {
  public:
    explicit Screen(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
        // Windows come and go under us; a vanished one is no failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (d_) XCloseDisplay(d_);
    }
    bool open() const { return d_ != nullptr; }

    // The shown top-level window with this title.
    std::optional<::Window> find(const std::string& title) {
        ::Window root_ret, parent;
        ::Window* children = nullptr;
        unsigned n = 0;
        std::optional<::Window> found;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) return found;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable &&
                text_property(children[i], "_NET_WM_NAME") == title)
                found = children[i];
        }
        if (children) XFree(children);
        return found;
    }

    std::string text_property(::Window w, const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, AnyPropertyType,
                               &type, &format, &count, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    // What the window shows, as a picture.
    cairo_surface_t* capture(::Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, w, &a)) return nullptr;
        XImage* img = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return nullptr;
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
        unsigned char* dst = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                *reinterpret_cast<std::uint32_t*>(dst + y * stride + x * 4) =
                    static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xffffff;
        cairo_surface_mark_dirty(s);
        XDestroyImage(img);
        return s;
    }

    // One pixel near the bottom right, inside the page's own background.
    std::optional<Rgb> page_colour(::Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, w, &a) || a.width < 100 || a.height < 100) return {};
        XImage* img = XGetImage(d_, w, a.width - 40, a.height - 40, 1, 1, AllPlanes, ZPixmap);
        if (!img) return {};
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                   static_cast<int>(p & 0xff)};
    }

    // What a window manager sends when the user clicks the close button.
    void request_close(::Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &ev);
        XFlush(d_);
    }

  private:
    Display* d_;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The parent and the short name of a process, from its stat line.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair{parent, stat.substr(open + 1, close - open - 1)};
}

// The web process that shows the program's page: a descendant of it (a
// sandbox may stand in between).
std::optional<pid_t> web_process_of(pid_t program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto self = parent_and_name(pid);
        // The kernel keeps 15 letters of "WebKitWebProcess".
        if (!self || !self->second.starts_with("WebKitWebProces")) continue;
        for (pid_t up = self->first; up > 1;) {
            if (up == program) return pid;
            const auto next = parent_and_name(up);
            if (!next) break;
            up = next->first;
        }
    }
    return std::nullopt;
}

// A virtual display, the program copied into a folder of its own, which it
// takes for the folder it lives in, and a home folder for all its files.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
        ASSERT_TRUE(screen.open());
        fs::create_directories(app);
        fs::copy_file(TEMDIX_PROGRAM, app / "temdix");
        fs::permissions(app / "temdix", fs::perms::owner_all, fs::perm_options::add);
    }

    // Starts the program on the display, nothing of it opened on the desktop.
    pid_t start(bool preview) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (!v.starts_with("DISPLAY=") && !v.starts_with("TEMDIX_") &&
                !v.starts_with("WAYLAND_DISPLAY=") && !v.starts_with("HOME=") &&
                !v.starts_with("XDG_CONFIG_HOME="))
                env.push_back(v);
        }
        env.push_back("DISPLAY=" + x.name());
        env.push_back("TEMDIX_HOME=" + home.string());
        // What the web view downloads lands in the test's own folder.
        env.push_back("HOME=" + home.string());
        env.push_back("TEMDIX_NO_OPEN=1");
        env.push_back("NO_AT_BRIDGE=1");
        if (preview) env.push_back("TEMDIX_NAHLED=1");
        running = spawn({(app / "temdix").string()}, env);
        return running;
    }

    // Waits for the program's end after its window was told to close; it
    // must end with status 0.
    void expect_clean_end() {
        const auto code = wait_exit(running, 20s);
        ASSERT_TRUE(code) << "the program did not end after its window closed";
        EXPECT_EQ(*code, 0);
        running = -1;
    }

    // Ends the program when the test stops early; once it has been waited
    // for, its pid is dropped, never reused.
    void TearDown() override {
        if (running > 0) {
            kill(running, SIGKILL);
            waitpid(running, nullptr, 0);
        }
    }

    Xvfb x;
    Screen screen{x.name()};
    TempDir dir;
    const fs::path app = dir.path() / "app", home = dir.path() / "home";
    pid_t running = -1;
};

enum class Ending { close_button, sigterm };

struct ProgramRun {
    const char* name;
    bool preview;
    const char* title;
    bool broken_backups;  // the backup folder's place is taken by a file
    Rgb verdict;
    bool reloads;
    // The test page shown as the program's page, and how many customers the
    // store holds before the start.
    const char* page = "index.html";
    int customers = 0;
    Ending ending = Ending::close_button;
    // The page's web process is killed once the page has given its verdict.
    bool kill_web_process = false;
};

// CTest's listing names each run instead of dumping its bytes.
void PrintTo(const ProgramRun& run, std::ostream* os) { *os << run.name; }

class WindowTest : public ProgramTest, public ::testing::WithParamInterface<ProgramRun> {};

TEST_P(WindowTest, OpensRunsThePageAndClosesCleanly) {
    const ProgramRun& run = GetParam();
    fs::copy(fs::path(TEMDIX_TEST_DIR) / "fixtures" / "ui", app / "ui",
             fs::copy_options::recursive);
    const bool index_page = std::string_view(run.page) == "index.html";
    if (!index_page)
        fs::copy_file(app / "ui" / run.page, app / "ui" / "index.html",
                      fs::copy_options::overwrite_existing);
    if (run.customers > 0) {
        fs::create_directories(home / "data");
        Database db(home / "data" / "temdix.db");
        db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO customers(id, name, phone, city, created_at) "
               "SELECT i, 'Zákazník Dvořák ' || i, '7' || (10000000 + i), 'Brno', "
               "'2025-01-01T10:00:00' FROM n",
               {run.customers});
    }
    if (run.broken_backups) {
        fs::create_directories(home / "dokumenty");
        std::ofstream(home / "dokumenty" / u8"Zálohy") << "taken";
    }

    const pid_t pid = start(run.preview);
    ASSERT_GT(pid, 0);

    std::optional<::Window> win;
    ASSERT_TRUE(eventually(20s, [&] { return (win = screen.find(run.title)).has_value(); }))
        << "no window titled " << run.title;
    EXPECT_EQ(screen.text_property(*win, "WM_CLASS"),
              std::string("Temdix.Temdix\0Temdix.Temdix\0", 28));

    std::optional<Rgb> colour;
    ASSERT_TRUE(eventually(60s, [&] {
        colour = screen.page_colour(*win);
        return colour && (colour->near(PASSED) || colour->near(FAILED));
    })) << "no verdict";
    EXPECT_TRUE(colour->near(run.verdict)) << *colour;

    const fs::path log_file = home / "data" / "temdix.log";
    if (run.kill_web_process) {
        // As the system's out-of-memory killer would: the page comes back
        // by itself and makes its calls again. (What the screen shows
        // meanwhile tells nothing: the old picture may stay until the new
        // process paints, which on a loaded machine takes its time.)
        const std::string failed_call = " ERROR Volání „backup_now“ selhalo\n";
        const std::size_t once = count_of(read_text(log_file), failed_call);
        EXPECT_GT(once, 0u);
        const auto web = web_process_of(pid);
        ASSERT_TRUE(web) << "no web process of the program";
        ASSERT_EQ(kill(*web, SIGKILL), 0);
        EXPECT_TRUE(
            eventually(60s, [&] { return count_of(read_text(log_file), failed_call) == 2 * once; }))
            << "the page's calls did not come again";
    }

    // A file changed two folders deep under ui.
    fs::create_directories(app / "ui" / "css" / "extra");
    std::ofstream(app / "ui" / "css" / "extra" / "look.css") << "body{}";
    if (run.kill_web_process) {
        // The page's picture is the new process's, whenever it comes.
    } else if (run.reloads) {
        EXPECT_TRUE(eventually(30s, [&] {
            colour = screen.page_colour(*win);
            return colour && colour->near(RELOADED);
        })) << "reload hook not called";
    } else {
        // Nothing may come here, so there is no event to wait for; a slow
        // machine can only miss a wrong reload, never fail a right run.
        std::this_thread::sleep_for(1500ms);
        colour = screen.page_colour(*win);
        ASSERT_TRUE(colour);
        EXPECT_TRUE(colour->near(run.verdict)) << "the page changed without preview: " << *colour;
    }

    fs::create_directories(TEMDIX_TEST_OUTPUT);
    if (cairo_surface_t* shot = screen.capture(*win)) {
        const std::string file = std::string(TEMDIX_TEST_OUTPUT) + "/" + run.name + ".png";
        EXPECT_EQ(cairo_surface_write_to_png(shot, file.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(shot);
    }

    if (run.ending == Ending::sigterm)
        ASSERT_EQ(kill(pid, SIGTERM), 0);
    else
        screen.request_close(*win);
    expect_clean_end();
    if (HasFatalFailure()) return;

    const std::string log = read_text(log_file);
    EXPECT_TRUE(log.starts_with("20")) << log;
    EXPECT_NE(log.find(" INFO Temdix 0.1 se spouští.\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" INFO Temdix skončil.\n")) << log;
    EXPECT_EQ(log.find("Vlákno"), std::string::npos) << log;
    if (run.broken_backups) {
        EXPECT_NE(log.find(" ERROR Automatická záloha selhala\n"), std::string::npos) << log;
    } else if (index_page) {
        EXPECT_NE(log.find(" ERROR Volání „backup_now“ selhalo\ntemdix::ValueError: Funkce "
                           "„backup_now“ bere nejvýš 0 argumentů, dostala 1.\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_TRUE(fs::is_directory(home / "data" / "webview"));
    // All that the program and its web view left in the data folder is the
    // user's alone.
    for (const auto& entry : fs::recursive_directory_iterator(home / "data")) {
        if (entry.is_symlink()) continue;
        const fs::perms own = fs::status(entry.path()).permissions() & (fs::perms::group_all | fs::perms::others_all);
        EXPECT_EQ(own, fs::perms::none) << entry.path();
    }
    if (run.kill_web_process) {
        EXPECT_NE(log.find(" ERROR Zobrazení stránky neočekávaně skončilo.\n"), std::string::npos)
            << log;
    }
    // The other frames reached the window's channels and were turned away.
    if (run.customers > 0) {
        EXPECT_NE(log.find("Odmítnuta zpráva, která nepochází od zobrazené stránky programu."),
                  std::string::npos)
            << log;
    }
    // The preview started on the demo shop, its documents written.
    if (run.preview) {
        EXPECT_TRUE(fs::is_directory(home / "dokumenty" / "Doklady"));
    }
    // The store was closed: SQLite folds its journal back in on the last close.
    EXPECT_TRUE(fs::exists(home / "data" / "temdix.db"));
    EXPECT_FALSE(fs::exists(home / "data" / "temdix.db-wal"));
    EXPECT_FALSE(fs::exists(home / "data" / "temdix.db-shm"));
}

INSTANTIATE_TEST_SUITE_P(
    Program, WindowTest,
    ::testing::Values(ProgramRun{"window", false, "Temdix", false, PASSED, false},
                      ProgramRun{"window-preview", true, "Temdix – náhled", false, PASSED, true},
                      ProgramRun{"window-no-backup", false, "Temdix", true, FAILED, false},
                      // Frames of other origins and a reload under a loop of
                      // calls; the desktop session's end closes it.
                      ProgramRun{"window-guard", false, "Temdix", false, PASSED, false,
                                 "guard.html", 20000, Ending::sigterm},
                      ProgramRun{"window-web-process-killed", false, "Temdix", false, PASSED,
                                 false, "index.html", 0, Ending::close_button, true}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

// A program started without its page: the window opens all the same and says
// in Czech which file it looked for (what it shows the web view test reads),
// the log names the file, and the program ends as ever. The page's folder is
// there but empty, so the program looks nowhere else.
class MissingPageWindowTest : public ProgramTest {};

TEST_F(MissingPageWindowTest, SaysWhereThePageWasLookedFor) {
    fs::create_directories(app / "ui");
    ASSERT_GT(start(false), 0);
    std::optional<::Window> win;
    ASSERT_TRUE(eventually(20s, [&] { return (win = screen.find("Temdix")).has_value(); }))
        << "no window";
    const fs::path log_file = home / "data" / "temdix.log";
    const std::string missing = " ERROR Stránka programu chybí: " +
                                (fs::weakly_canonical(app) / "ui" / "index.html").string() + "\n";
    EXPECT_TRUE(eventually(
        20s, [&] { return read_text(log_file).find(missing) != std::string::npos; }))
        << read_text(log_file);

    screen.request_close(*win);
    expect_clean_end();
    EXPECT_TRUE(read_text(log_file).ends_with(" INFO Temdix skončil.\n")) << read_text(log_file);
}

}  // namespace
}  // namespace temdix::test
