// Storing a 12-megapixel camera photo (4000 x 3000 JPEG): our pipeline, and
// for scale ImageMagick's convert making the same two sizes from the same file.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/photos/photos.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace temdix;

// A scratch home with one camera-sized JPEG whose content compresses like a
// real photo (smooth noise rather than a flat colour).
struct Scene {
    fs::path home;
    fs::path photo;

    Scene() {
        home = fs::temp_directory_path() / ("temdix-photos-bench-" + std::to_string(getpid()));
        fs::create_directories(home);
        setenv("TEMDIX_HOME", home.c_str(), 1);
        if (VIPS_INIT("temdix_bench") != 0) throw std::runtime_error("libvips did not start");
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    const fs::path& camera_jpeg() {
        if (!photo.empty()) return photo;
        using vips::VImage;
        std::vector<VImage> bands;
        for (int b = 0; b < 3; ++b)
            bands.push_back(
                VImage::gaussnoise(
                    4000, 3000, VImage::option()->set("sigma", 40.0)->set("mean", 120.0 + 20 * b))
                    .gaussblur(2.0));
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

// Runs argv to completion, stdout into out (when given); answers success.
bool run(std::vector<std::string> args, const fs::path* out = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        posix_spawn_file_actions_addopen(&actions, 1, out->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first "convert" on PATH that really is ImageMagick (a stand-in of the
// same name may come earlier).
std::optional<fs::path> imagemagick_convert() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string dirs = path;
    const fs::path version = scene().home / "convert-version.txt";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "convert";
        start = end + 1;
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        if (!run({candidate.string(), "-version"}, &version)) continue;
        std::ifstream in(version);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (text.find("ImageMagick") != std::string::npos) return candidate;
    }
    return std::nullopt;
}

void BM_imagemagick_convert_12mp(benchmark::State& state) {
    const auto convert = imagemagick_convert();
    if (!convert) {
        state.SkipWithError(
            "ImageMagick's convert is not installed (scripts/bench.sh installs it)");
        return;
    }
    const fs::path& src = scene().camera_jpeg();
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
    for (auto _ : state) {
        if (!run(args)) {
            state.SkipWithError("convert failed");
            return;
        }
    }
}
BENCHMARK(BM_imagemagick_convert_12mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
