// Storing a 12-megapixel camera photo (4000 x 3000 JPEG): our pipeline, and
// for scale ImageMagick's convert making the same two sizes from the same file.

#include <benchmark/benchmark.h>
#include "fake_server.hpp"
#include <unistd.h>
#include <vips/vips8>


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/files.hpp"
#include "app/photos/modelphoto.hpp"
#include "app/photos/photos.hpp"
#include "app/photos/screenshot.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"
#include "programs.hpp"


namespace {

namespace fs = std::filesystem;
using namespace temdix;

// A scratch home with one camera-sized JPEG whose content compresses like a
// real photo (smooth noise rather than a flat colour).
struct Scene {
    // The scratch directory that TEMDIX_HOME points at for every benchmark in this file.
    fs::path home;
    fs::path photo;

    // Built on the first scene() call from whichever benchmark runs first. The environment
    // variable is set before any library code reads it, and libvips is started before any VImage
    // is made; a failed start throws.
    Scene() {
        home = fs::temp_directory_path() / ("temdix-photos-bench-" + std::to_string(getpid()));
        fs::create_directories(home);
        setenv("TEMDIX_HOME", home.c_str(), 1);
        if (VIPS_INIT("temdix_bench") != 0) throw std::runtime_error("libvips did not start");
    }
    // Runs at program exit, since the Scene is a static. Errors are swallowed through the
    // error_code overload, so exit never throws here.
    ~Scene() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // The JPEG is generated lazily; an empty path means it has not been written yet, so later
    // calls return the cached path.
    const fs::path& camera_jpeg() {
        if (!photo.empty()) return photo;
        using vips::VImage;
        std::vector<VImage> bands;
        // Three 4000 x 3000 noise bands with sigma 40 and means 120, 140 and 160, each blurred
        // with radius 2. This gives smooth colour variation that compresses like a photo.
        for (int b = 0; b < 3; ++b)
            bands.push_back(
                VImage::gaussnoise(
                    4000, 3000, VImage::option()->set("sigma", 40.0)->set("mean", 120.0 + 20 * b))
                    .gaussblur(2.0));
        // The joined bands are cast to 8-bit and tagged sRGB, then saved at quality 92.
        VImage im = VImage::bandjoin(bands)
                        .cast(VIPS_FORMAT_UCHAR)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        photo = home / "camera.jpg";
        im.jpegsave(photo.c_str(), VImage::option()->set("Q", 92));
        return photo;
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// Each iteration stores the photo for car 1. The car's photos are then removed with the clock
// paused, so the next iteration starts from an empty car again.
void BM_photos_add_file_12mp(benchmark::State& state) {
    const fs::path& src = scene().camera_jpeg();
    for (auto _ : state) {
        benchmark::DoNotOptimize(photos::add_file(1, src));
        state.PauseTiming();
        photos::remove_car(1);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_photos_add_file_12mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

using bench::imagemagick_convert;

// If convert cannot be found, the benchmark is skipped rather than failed.
void BM_imagemagick_convert_12mp(benchmark::State& state) {
    const auto convert = imagemagick_convert();
    if (!convert) {
        state.SkipWithError(
            "ImageMagick's convert is not installed (scripts/bench.sh installs it)");
        return;
    }
    const fs::path& src = scene().camera_jpeg();
    // Both outputs go into the scratch home and are overwritten on every iteration.
    const fs::path big = scene().home / "im_big.jpg", thumb = scene().home / "im_thumb.jpg";
    // Upright, flattened onto white, stripped; both sizes from the one decoded source.
    const std::vector<std::string> args{convert->string(),
                                        src.string(),
                                        "-auto-orient",
                                        "-background",
                                        "white",
                                        "-alpha",
                                        "remove",
                                        "-strip",
                                        "(",
                                        "+clone",
                                        "-resize",
                                        "2000x2000>",
                                        "-quality",
                                        "86",
                                        "-write",
                                        big.string(),
                                        "+delete",
                                        ")",
                                        "-resize",
                                        "640x640>",
                                        "-quality",
                                        "82",
                                        thumb.string()};
    // The first failed run ends the benchmark after marking it skipped.
    for (auto _ : state) {
        if (!bench::run_program(args)) {
            state.SkipWithError("convert failed");
            return;
        }
    }
}
BENCHMARK(BM_imagemagick_convert_12mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A 2560 x 1440 window as the web view hands it over: BGRX rows, smooth
// content like a page's gradients and text blocks.
const platform::Frame& window_frame() {
    // Built once into a static. The stride is 2560 * 4 = 10240 bytes with no row padding, so the
    // buffer holds 10240 * 1440 = 14,745,600 bytes.
    static const platform::Frame frame = [] {
        platform::Frame f{2560, 1440, 2560 * 4, {}};
        f.pixels.resize(static_cast<std::size_t>(f.stride) * f.height);
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                char* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
                // Bytes 0 to 2 are slow ramps that wrap at 256; at x = 100, y = 50 they are 14, 10
                // and 16. Byte 3 is always 255.
                p[0] = static_cast<char>((x / 7) & 255);
                p[1] = static_cast<char>((y / 5) & 255);
                p[2] = static_cast<char>(((x + y) / 9) & 255);
                p[3] = static_cast<char>(255);
            }
        return f;
    }();
    return frame;
}

void BM_screenshot_encode_1440p(benchmark::State& state) {
    (void)scene();  // starts the image library
    for (auto _ : state) benchmark::DoNotOptimize(screenshot::encode(window_frame()));
}
BENCHMARK(BM_screenshot_encode_1440p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_imagemagick_capture_1440p(benchmark::State& state) {
    const auto convert = imagemagick_convert();
    if (!convert) {
        state.SkipWithError(
            "ImageMagick's convert is not installed (scripts/bench.sh installs it)");
        return;
    }
    // The same pixels are written once as a raw file. Raw input carries no header, so size and
    // depth must be given on the command line.
    const fs::path raw = scene().home / "frame.bgra", out = scene().home / "frame.jpg";
    std::ofstream(raw, std::ios::binary) << window_frame().pixels;
    // The bgra: prefix reads the four bytes per pixel in B, G, R, A order. A plain 1600x1600 fits
    // inside the box and keeps the aspect ratio, so 2560 x 1440 becomes 1600 x 900.
    const std::vector<std::string> args{convert->string(), "-size",   "2560x1440",
                                        "-depth",          "8",       "bgra:" + raw.string(),
                                        "-resize",         "1600x1600", "-quality",
                                        "80",              out.string()};
    for (auto _ : state) {
        if (!bench::run_program(args)) {
            state.SkipWithError("convert failed");
            return;
        }
    }
}
BENCHMARK(BM_imagemagick_capture_1440p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A model photo the cache holds, through the page method: the side file, the
// JPEG and its data URL.
void BM_model_photo_cache_hit(benchmark::State& state) {
    const fs::path& camera = scene().camera_jpeg();
    // A separate database in the scratch home holds one customer and one car, whose make and model
    // match the cache key below.
    Database db(scene().home / "modelphoto-bench.db");
    Api api(db);
    const std::int64_t car = db.add_car(db.save_customer(Json{{"name", "Petr Malý"}}),
                                        Json{{"make", "Škoda"}, {"model", "Octavia III"}});
    // The key has no year, so it must match the car, which also has no year, for the page method
    // to find these files.
    const auto files = modelphoto::_paths(modelphoto::_key("Škoda", "Octavia III", std::nullopt));
    // The cache entry is filled by hand: the cropped JPEG at the module's own quality, plus the
    // side JSON with attribution fields.
    files::write_whole(files.photo, modelphoto::_crop(image::Image::open_file(camera).rgb())
                                     .jpeg({.quality = modelphoto::JPEG_QUALITY}));
    files::write_whole(files.side, stored_json(Json{{"author", "Jan Novák"},
                                                 {"license", "CC BY-SA 4.0"},
                                                 {"page", "https://commons.wikimedia.org/"},
                                                 {"model", "Škoda Octavia III"},
                                                 {"at", "2026-12-04T14:30"}}));
    const Json args{car};
    // One untimed call confirms that the entry is a hit. A null result marks the benchmark
    // skipped, but the loop still runs.
    if (api.call("model_photo", args).is_null()) state.SkipWithError("the cache gave nothing");
    for (auto _ : state) benchmark::DoNotOptimize(api.call("model_photo", args));
}
BENCHMARK(BM_model_photo_cache_hit)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// A loopback fake of the three services serving one search: two searches,
// the entities, the article's headings, the image information and a
// 1200 x 800 rendition.
struct ModelPhotoServices {
    // Member order matters: fake is built before base reads its URL, and saved captures the
    // endpoints before the constructor changes them.
    test::FakeServer fake;
    std::string base = fake.url();
    fs::path rendition_file = scene().home / "rendition.jpg";
    std::string rendition;
    config::Endpoints saved = config::endpoints();

    // A 1200 x 800 noise JPEG like the camera photo is kept in memory as the reply for /thumb.jpg.
    ModelPhotoServices() {
        using vips::VImage;
        std::vector<VImage> bands;
        for (int b = 0; b < 3; ++b)
            bands.push_back(VImage::gaussnoise(1200, 800, VImage::option()->set("sigma", 40.0)->set(
                                                              "mean", 120.0 + 20 * b))
                                .gaussblur(2.0));
        VImage::bandjoin(bands).cast(VIPS_FORMAT_UCHAR).jpegsave(rendition_file.c_str());
        rendition = photos::read_bytes(rendition_file);
        fake.on([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        config::Endpoints e = saved;
        // All three service URLs point at the one fake, so serve() tells requests apart by path
        // and by the action parameter.
        e.wikidata.url = e.wikipedia.url = e.commons.url = base;
        config::set_endpoints(e);
    }
    // Restores the endpoints saved before construction, so later benchmarks see the real
    // configuration.
    ~ModelPhotoServices() { config::set_endpoints(saved); }

    void serve(const httplib::Request& req, httplib::Response& res) const {
        // Checked before the action, because the rendition request carries no action parameter.
        if (req.path == "/thumb.jpg") return res.set_content(rendition, "image/jpeg");
        const std::string action = req.get_param_value("action");
        Json reply;
        if (action == "wbsearchentities") {
            // Two search hits. The entity lookup then gives each a label and a P18 file name, and
            // only the second label names the third generation.
            reply = {{"search", {{{"id", "Q1"}}, {{"id", "Q2"}}}}};
        } else if (action == "wbgetentities") {
            const auto item = [](const char* label, const char* file) {
                return Json{{"labels", {{"en", {{"value", label}}}}},
                            {"claims", {{"P18", {{{"mainsnak", {{"datavalue", {{"value", file}}}}}}}}}}};
            };
            reply["entities"] = {{"Q1", item("Škoda Octavia II", "o2.jpg")},
                                 {"Q2", item("Škoda Octavia III", "o3.jpg")}};
        } else if (action == "parse") {
            reply = {{"parse", {{"sections", {{{"line", "First generation (1U; 1996)"}},
                                              {{"line", "Second generation (1Z; 2004)"}},
                                              {{"line", "Third generation (5E; 2012)"}}}}}}};
        } else if (action == "query") {
            // The thumbnail URL points back at this fake, so the search's last request lands in
            // the /thumb.jpg branch.
            reply = {{"query", {{"pages", {{"1", {{"imageinfo", {{{"thumburl", base + "/thumb.jpg"},
                                                                  {"extmetadata", Json::object()}}}}}}}}}}};
        }
        // An action not listed above gets the default-constructed reply, dumped as is.
        res.set_content(reply.dump(), "application/json");
    }
};

// One uncached search: the six requests, then the crop, the JPEG and both
// cache files.
void BM_modelphoto_fetch_uncached(benchmark::State& state) {
    // Built per run, so the endpoints are redirected only while this benchmark runs.
    ModelPhotoServices services;
    const auto files = modelphoto::_paths(modelphoto::_key("Škoda", "Octavia", 2015));
    for (auto _ : state) {
        if (modelphoto::fetch("Škoda", "Octavia", 2015).is_null()) {
            state.SkipWithError("the search found nothing");
            break;
        }
        // Both cache files are deleted untimed, so every timed fetch is a miss.
        state.PauseTiming();
        fs::remove(files.photo);
        fs::remove(files.side);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_modelphoto_fetch_uncached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same work by a shop's script: curl making the six requests the search
// made (one process for all six), then convert cropping the rendition to the
// same box, shrinking it to 800 pixels and writing quality 84.
void BM_curl_and_convert_model_photo(benchmark::State& state) {
    const auto convert = imagemagick_convert();
    if (!convert || !bench::have_program("curl")) {
        state.SkipWithError("curl or ImageMagick's convert is not installed (scripts/bench.sh installs it)");
        return;
    }
    ModelPhotoServices services;
    // Year 2016 gives a key separate from the uncached benchmark's files.
    const auto files = modelphoto::_paths(modelphoto::_key("Škoda", "Octavia", 2016));
    // One untimed fetch fills the fake's request log, which the curl command copies. The cache
    // files are then deleted, as the search left them behind.
    if (modelphoto::fetch("Škoda", "Octavia", 2016).is_null()) {
        state.SkipWithError("the search found nothing");
        return;
    }
    fs::remove(files.photo);
    fs::remove(files.side);
    std::vector<std::string> curl{"curl", "-s", "-f"};
    int n = 0;
    // For each recorded request, curl gets an -o to a numbered file and the fake's URL, giving
    // files curl-0 to curl-(n-1) from one process.
    for (const auto& seen : services.fake.requests()) {
        curl.push_back("-o");
        curl.push_back((scene().home / ("curl-" + std::to_string(n++))).string());
        curl.push_back(services.base + seen.target);
    }
    // The rendition is the search's last request.
    if (services.fake.requests().back().target != "/thumb.jpg") {
        state.SkipWithError("the search did not end with the rendition");
        return;
    }
    // The rendition is therefore in the last numbered file.
    const fs::path fetched = scene().home / ("curl-" + std::to_string(n - 1));
    const image::Size size{1200, 800};
    // The box comes from the module's own rule for a 1200 x 800 image, written as WxH+X+Y. +repage
    // then drops the offset the crop leaves on the canvas.
    const modelphoto::Box box = modelphoto::_crop_box(size);
    const std::string crop = std::to_string(box.right - box.left) + "x" + std::to_string(box.bottom - box.top) +
                             "+" + std::to_string(box.left) + "+" + std::to_string(box.top);
    const std::vector<std::string> shrink{convert->string(), fetched.string(), "-crop", crop, "+repage",
                                          "-resize", "800x800>", "-quality", "84",
                                          (scene().home / "im_model.jpg").string()};
    // Each iteration runs curl and then convert. If curl fails, convert is not started for that
    // iteration.
    for (auto _ : state)
        if (!bench::run_pipeline({curl}, "/dev/null", "/dev/null") ||
            !bench::run_pipeline({shrink}, "/dev/null", "/dev/null"))
            state.SkipWithError("curl or convert failed");
    // The label reports how many requests the curl command replays.
    state.SetLabel(std::to_string(n) + " requests");
}
BENCHMARK(BM_curl_and_convert_model_photo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
