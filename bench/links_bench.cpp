// Link icons and the radio's page reading: links::to_png of a 1024 x 1024 PNG
// and of a three-frame icon file beside ImageMagick's convert making the same
// centred 128 x 128 PNG, links::fetch_icon over pages of 1 MB and 8 MB served
// on loopback, a plain one beside the shapes a site could serve to stall the
// reading (each read to its end: the icon link after it is asked for), and
// radio::_candidates over a 2 MiB station page beside python3's
// re running the same patterns and steps.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/links/links.hpp"
#include "app/photos/image.hpp"
#include "app/links/radio.hpp"
#include "fake_server.hpp"
#include "programs.hpp"


namespace {

namespace fs = std::filesystem;
using namespace temdix;
using vips::VImage;

// A picture that compresses like a real one: smooth noise, partly transparent.
std::string noise_png(int side) {
    VImage im = VImage::gaussnoise(side, side, VImage::option()->set("sigma", 40.0)->set("mean", 128.0));
    // The four bands are the same noise rotated or flipped. They differ pixel by pixel, and the
    // fourth serves as alpha. The rotations only line up because the image is square.
    im = VImage::bandjoin({im, im.rot90(), im.flip(VIPS_DIRECTION_HORIZONTAL), im.rot270()})
             .cast(VIPS_FORMAT_UCHAR)
             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return image::take_blob(im.pngsave_buffer());
}

// This builds an ICO container: a 6-byte header, a 16-byte directory entry for each frame, then
// the PNG frames back to back.
std::string ico_of(const std::vector<int>& sides) {
    std::vector<std::string> frames;
    for (int s : sides) frames.push_back(noise_png(s));
    // Appends v as two bytes, low byte first.
    auto le16 = [](std::string& s, unsigned v) { s += char(v & 0xFF), s += char(v >> 8); };
    std::string ico;
    // The header holds reserved 0, type 1, then the frame count.
    le16(ico, 0), le16(ico, 1), le16(ico, static_cast<unsigned>(frames.size()));
    // The first frame starts after the header and the directory. For three frames that is 6 + 3 ×
    // 16 = 54.
    unsigned offset = static_cast<unsigned>(6 + 16 * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Width and height take one byte each, so 256 & 0xFF stores 0, which ICO reads as 256. The
        // next two bytes are the palette size and a reserved byte.
        ico += char(sides[i] & 0xFF), ico += char(sides[i] & 0xFF), ico += std::string(2, '\0');
        le16(ico, 1), le16(ico, 32);
        const auto n = static_cast<unsigned>(frames[i].size());
        // The frame size and its offset are each 32-bit little-endian values, written as two le16
        // halves.
        le16(ico, n & 0xFFFF), le16(ico, n >> 16), le16(ico, offset & 0xFFFF), le16(ico, offset >> 16);
        offset += n;
    }
    // Frames are appended in directory order, which is what makes the running offsets correct.
    for (const auto& f : frames) ico += f;
    return ico;
}

// A station page of 2 MiB: markup, scripts with escaped addresses, pictures
// and a few streams.
std::string station_page() {
    std::string page = "<html><head><title>Rádio | hity</title></head><body>";
    // The loop stops once the page passes 2 MiB. Streams use i % 40, so only 40 distinct stream
    // addresses repeat across thousands of items.
    for (int i = 0; page.size() < 2 * 1024 * 1024; ++i) {
        page += "<div class=\"item\"><a href=\"https://www.radio.cz/porad/" + std::to_string(i) +
                ".html\">Pořad " + std::to_string(i) + "</a><img src=\"//cdn.radio.cz/img/" +
                std::to_string(i) + ".jpg\"> <script>var p={\"s\":\"https:\\/\\/ice.radio.cz\\/live" +
                std::to_string(i % 40) + ".mp3?x=1&amp;y=2\"};</script> text text text text</div>\n";
    }
    return page + "</body></html>";
}

struct Scene {
    // The pid in the directory name keeps benchmark runs that happen at the same time apart.
    fs::path home = fs::temp_directory_path() / ("temdix-links-bench-" + std::to_string(getpid()));
    std::string png = noise_png(1024);
    std::string ico = ico_of({64, 128, 256});
    std::string page = station_page();
    // The inputs are also written to files because convert and python3 read from files, not from
    // memory.
    Scene() {
        fs::create_directories(home);
        std::ofstream(home / "in.png", std::ios::binary) << png;
        std::ofstream(home / "in.ico", std::ios::binary) << ico;
        std::ofstream(home / "page.html", std::ios::binary) << page;
    }
    ~Scene() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_to_png_1024_png(benchmark::State& state) {
    scene();  // made outside the timing
    // to_png reads the bytes from memory, while the convert benchmarks read them from files.
    for (auto _ : state) benchmark::DoNotOptimize(links::to_png(scene().png));
}
BENCHMARK(BM_to_png_1024_png)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_to_png_three_frame_ico(benchmark::State& state) {
    scene();
    for (auto _ : state) benchmark::DoNotOptimize(links::to_png(scene().ico));
}
BENCHMARK(BM_to_png_three_frame_ico)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same icon: fit into 128 x 128, centred on a transparent square.
void convert_icon(benchmark::State& state, const std::string& source) {
    const auto convert = bench::imagemagick_convert();
    if (!convert) {
        state.SkipWithError("ImageMagick's convert is not installed");
        return;
    }
    // "128x128>" only shrinks images larger than 128, and -extent with centre gravity pads the
    // result onto a transparent 128 × 128 square.
    const std::vector<std::string> args{convert->string(), source, "-resize", "128x128>", "-background", "none",
                                        "-gravity", "center", "-extent", "128x128",
                                        (scene().home / "out.png").string()};
    for (auto _ : state)
        if (!bench::run_program(args)) {
            state.SkipWithError("convert failed");
            return;
        }
}
void BM_convert_1024_png(benchmark::State& state) {
    convert_icon(state, (scene().home / "in.png").string());
}
BENCHMARK(BM_convert_1024_png)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_convert_three_frame_ico(benchmark::State& state) {
    // "[2]" picks the third frame, counting from zero, which is the 256-pixel one.
    convert_icon(state, (scene().home / "in.ico").string() + "[2]");
}
BENCHMARK(BM_convert_three_frame_ico)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The icon search over a served page ----

enum class Shape {
    PLAIN, ICON_LINKS, ATTRIBUTES, REPEATED_ATTRIBUTE, UNMATCHED_END_TAGS, END_TAGS_OVER_SPANS,
    BODY_ATTRIBUTES, HEAD_SCRIPT, SVG_PATHS, REFERENCES, UNLUCKY_REFERENCES, SEVENTEEN_ATTRIBUTES
};

// A page of about the given size whose largest icon link comes last.
std::string shaped_page(Shape shape, std::size_t bytes) {
    std::string body;
    auto fill = [&](auto&& chunk) {
        // The loop appends chunk(i) until the body reaches the size, so it can overshoot by up to
        // one chunk. Any text set before fill counts toward the size.
        for (int i = 0; body.size() < bytes; ++i) body += chunk(i);
    };
    switch (shape) {
        case Shape::PLAIN:
            fill([](int i) {
                return "<div class=\"item\"><a href=\"/zbozi/" + std::to_string(i) +
                       "\">Brzdové destičky</a> skladem, <b>890 Kč</b></div>\n";
            });
            break;
        case Shape::ICON_LINKS:
            fill([](int i) { return "<link rel=icon href=/i" + std::to_string(i) + ".png>"; });
            break;
        case Shape::ATTRIBUTES:
            // A single div tag whose attribute list fills the whole page.
            body = "<div";
            fill([](int i) { return " a" + std::to_string(i); });
            body += ">";
            break;
        case Shape::REPEATED_ATTRIBUTE:
            body = "<div";
            fill([](int) { return std::string(" a=1"); });
            body += ">";
            break;
        case Shape::UNMATCHED_END_TAGS:
            fill([](int) { return std::string("<div></x>"); });
            break;
        case Shape::END_TAGS_OVER_SPANS:
            body = "<body>";
            // Opens 8000 spans before the stray end tags begin.
            for (int i = 0; i < 8000; ++i) body += "<span>";
            fill([](int) { return std::string("</x>"); });
            break;
        case Shape::BODY_ATTRIBUTES:
            body = "<body>";
            fill([](int i) { return "<body b" + std::to_string(i) + ">"; });
            break;
        case Shape::HEAD_SCRIPT:
            body = "<script>";
            fill([](int) { return std::string("if(i<n){i++}\n"); });
            body += "</script>";
            break;
        case Shape::SVG_PATHS:
            body = "<svg>";
            fill([](int) { return std::string("<path d=\"M0 0L1 1\"/>"); });
            body += "</svg>";
            break;
        case Shape::REFERENCES:
            fill([](int) { return std::string("<a href=\"?q&amp;&lt&zzzzzz&notin;&x\">"); });
            break;
        case Shape::UNLUCKY_REFERENCES:
            body = "<div title=\"";
            // The repeated chunk all sits inside one title attribute value.
            fill([](int) { return std::string("&sXhAWn&29o;"); });
            body += "\">";
            break;
        case Shape::SEVENTEEN_ATTRIBUTES:
            fill([](int) { return std::string("<i a b c d e f g h i j k l m n o p q>"); });
            break;
    }
    // The sized icon link comes after the whole body, so a search only reaches it by reading the
    // page to its end.
    return "<html><head>" + body + "<link rel=icon sizes=32x32 href=/last.png></head></html>";
}

// One loopback site for the searches: the page at "/", 404 for every icon;
// it notes whether the page's last icon link was asked for.
struct Site {
    test::FakeServer server;
    std::mutex mutex;
    std::string page;
    bool last_asked = false;
    Site() {
        server.on([this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on server threads while the benchmark thread swaps page and resets
            // last_asked, so both sides take the mutex.
            std::lock_guard lock(mutex);
            if (req.path != "/") {
                // Once set, the flag stays true until fetch_icon_over resets it.
                last_asked = last_asked || req.path == "/last.png";
                res.status = 404;
                return;
            }
            res.set_content(page, "text/html; charset=utf-8");
        });
    }
};

void fetch_icon_over(benchmark::State& state, Shape shape, std::size_t mb) {
    // One static Site serves every fetch_icon benchmark. Each benchmark replaces its page before
    // timing.
    static Site site;
    {
        std::lock_guard lock(site.mutex);
        // Sizes are decimal, so 8 gives 8,000,000 bytes.
        site.page = shaped_page(shape, mb * 1000 * 1000);
        site.last_asked = false;
    }
    for (auto _ : state) benchmark::DoNotOptimize(links::fetch_icon(site.server.url() + "/"));
    std::lock_guard lock(site.mutex);
    // This is checked after the loop. If the last link was never requested, the timing is reported
    // as an error, not as a result.
    if (!site.last_asked) state.SkipWithError("the page's last icon link was not asked for");
}

// Registration happens during static initialisation. 2 sizes × 12 shapes give 24 benchmarks, named
// like "BM_fetch_icon/plain_1mb".
const int fetch_icon_benchmarks = [] {
    const std::pair<const char*, Shape> shapes[] = {
        {"plain", Shape::PLAIN},
        {"icon_links", Shape::ICON_LINKS},
        {"attributes", Shape::ATTRIBUTES},
        {"repeated_attribute", Shape::REPEATED_ATTRIBUTE},
        {"unmatched_end_tags", Shape::UNMATCHED_END_TAGS},
        {"end_tags_over_spans", Shape::END_TAGS_OVER_SPANS},
        {"body_attributes", Shape::BODY_ATTRIBUTES},
        {"head_script", Shape::HEAD_SCRIPT},
        {"svg_paths", Shape::SVG_PATHS},
        {"references", Shape::REFERENCES},
        {"unlucky_references", Shape::UNLUCKY_REFERENCES},
        {"seventeen_attributes", Shape::SEVENTEEN_ATTRIBUTES}};
    for (const std::size_t mb : {1, 8})
        for (const auto& [name, shape] : shapes)
            benchmark::RegisterBenchmark(
                ("BM_fetch_icon/" + std::string(name) + "_" + std::to_string(mb) + "mb").c_str(),
                [shape, mb](benchmark::State& state) { fetch_icon_over(state, shape, mb); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    return 0;
}();

void BM_candidates_2mib_page(benchmark::State& state) {
    scene();
    for (auto _ : state)
        benchmark::DoNotOptimize(radio::_candidates("https://www.radio.cz/poslouchat/", scene().page));
}
BENCHMARK(BM_candidates_2mib_page)->Unit(benchmark::kMillisecond)->UseRealTime();

// python3 times its own runs of the same steps and prints the milliseconds
// of one; the interpreter's start is not counted.
constexpr const char* PYTHON = R"PY(
import html, re, sys, time, urllib.parse
page = open(sys.argv[1], encoding='utf-8').read()
URL = re.compile(r'(?:https?:)?//[^\s"\'<>\\]+')
STREAMISH = re.compile(r'\.(?:mp3|aac|aacp|m3u|pls|ogg|opus)(?:[?#]|$)|zeno\.fm|icecast|shoutcast|streamtheworld|radiohost|abradio\.cz|stream\.|/stream|/live|:\d{4}/', re.I)
LIVE = re.compile(r'zeno\.fm|icecast|shoutcast|streamtheworld|stream\.|:\d{4}/|/live', re.I)
NOT_AUDIO = re.compile(r'\.(?:js|css|png|jpe?g|gif|svg|webp|ico|woff2?|html?|php)(?:[?#]|$)', re.I)
HLS = re.compile(r'\.m3u8(?:[?#]|$)', re.I)
def candidates(base, text):
    text = text.replace('\\/', '/')
    out, seen = [], set()
    for m in URL.finditer(text):
        u = urllib.parse.urljoin(base, html.unescape(m.group(0)).rstrip(').,;'))
        if STREAMISH.search(u) and not NOT_AUDIO.search(u) and not HLS.search(u) and u not in seen:
            seen.add(u); out.append(u)
    out.sort(key=lambda u: 0 if LIVE.search(u) else 1)
    return out[:12]
runs = 5
start = time.perf_counter()
for _ in range(runs): candidates('https://www.radio.cz/poslouchat/', page)
print((time.perf_counter() - start) / runs * 1000)
)PY";

void BM_python_re_candidates_2mib_page(benchmark::State& state) {
    const fs::path script = scene().home / "candidates.py", out = scene().home / "python.txt";
    // The script is rewritten before each run of this benchmark.
    std::ofstream(script) << PYTHON;
    double ms = 0;
    for (auto _ : state) {
        // The script's stdout goes to the out file, which carries back the milliseconds it
        // printed.
        if (!bench::run_program({"python3", script.string(), (scene().home / "page.html").string()}, out)) {
            state.SkipWithError("python3 is not installed or failed");
            return;
        }
        // Each iteration overwrites ms, so the counter holds the last run's figure.
        std::ifstream(out) >> ms;
    }
    state.counters["python_ms_per_run"] = ms;
}
// One iteration is enough because the script averages its own five runs.
BENCHMARK(BM_python_re_candidates_2mib_page)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
