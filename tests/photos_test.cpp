// The photo store: sizes, upright and opaque RGB output, uploads, whole
// writes, refusals and the backup mirror. Every picture is made here.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <vips/vips8>

#include <csignal>
#include <iostream>
#include <iterator>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/api.hpp"
#include "app/backups/leftovers.hpp"
#include "app/core/errors.hpp"
#include "app/phone/mobile.hpp"
#include "app/photos/image.hpp"
#include "app/photos/photos.hpp"
#include "app/store/paths.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// A flat RGB picture in one colour.
VImage plain(int w, int h, std::vector<double> colour = {90, 140, 200}) {
    // Each band of a black three-band image gets its colour value added, then the result is cast
    // to 8-bit and tagged sRGB, so the encoders below save an ordinary colour picture. The default
    // colour gives the tests distinct band values (90 and 200) to check after resizing.
    return (VImage::black(w, h, VImage::option()->set("bands", 3)) + colour)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Encodes at quality 90. image::take_blob turns the library's buffer into the byte string that the
// add_file and upload paths take.
std::string jpeg_of(const VImage& im) {
    return image::take_blob(im.jpegsave_buffer(VImage::option()->set("Q", 90)));
}
std::string png_of(const VImage& im) {
    return image::take_blob(im.pngsave_buffer());
}

// Standard base64 with '=' fill, written inside the tests. The expected uploads and data URLs are
// therefore built without the program's own encoder.
std::string base64(const std::string& bytes) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters. The condition i + 2 < size stops
    // before a partial group, so for 4 input bytes one group is written here and one byte is left
    // for the tail.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                           (unsigned char)bytes[i + 2];
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    // A one-byte tail yields two characters and "==", and a two-byte tail yields three characters
    // and "=". An empty input skips both branches and returns an empty string.
    if (bytes.size() - i == 1) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A PNG that declares width x height but carries almost no pixel data.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    // A big-endian 32-bit field, the form PNG uses for chunk lengths, image sizes and checksums.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // A PNG chunk is its data length, type and data, followed by the CRC-32 of type plus data,
    // which zlib's crc32 computes over body.
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string body = type + data;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
        return be32(static_cast<std::uint32_t>(data.size())) + body +
               be32(static_cast<std::uint32_t>(crc));
    };
    // IHDR data holds width and height, then bit depth 8, colour type 2 (RGB), and zero
    // compression, filter and interlace methods.
    std::string ihdr = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
    // Only 64 zero bytes are compressed, far fewer than the 50,000 x 50,000 x 3 bytes the header
    // promises. The refusal the bomb test expects, naming megapixels, therefore has to come from
    // the declared size.
    const std::string raw(64, '\0');
    // compressBound gives the worst-case output size; z is then cut to the length that compress
    // actually wrote.
    uLongf len = compressBound(raw.size());
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    z.resize(len);
    // The eight-byte PNG signature followed by the three chunks; the bomb test asserts that the
    // whole file stays under 200 bytes.
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Gives every test its own temporary home through TEMDIX_HOME, so every photo file the tests write
// lands under dir.
class PhotosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previous value, if any, is kept so that TearDown can restore it, or unset the
        // variable when there was none.
        if (const char* h = std::getenv("TEMDIX_HOME")) saved_home_ = h;
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
        // Starts the library before the fixtures are drawn with it.
        (void)image::Image::open_bytes(png_of(plain(2, 2)));
    }
    void TearDown() override {
        if (saved_home_)
            setenv("TEMDIX_HOME", saved_home_->c_str(), 1);
        else
            unsetenv("TEMDIX_HOME");
    }

    // Where the tests expect a car's photos to be: home/data/photos/<car id>.
    fs::path car_dir(std::int64_t car) const {
        return dir.path() / "data" / "photos" / std::to_string(car);
    }
    // Reopens a stored copy: the full-size one is <stem>.jpg and the thumbnail is <stem>_t.jpg.
    VImage stored(std::int64_t car, const std::string& stem, bool thumb) const {
        return VImage::new_from_file((car_dir(car) / (stem + (thumb ? "_t.jpg" : ".jpg"))).c_str());
    }
    // Lists regular files only, recursively, so directories left in a folder are not counted. A
    // folder that was never made gives an empty list rather than an error.
    std::vector<fs::path> files_below(const fs::path& p) const {
        std::vector<fs::path> out;
        if (!fs::exists(p)) return out;
        for (const auto& e : fs::recursive_directory_iterator(p))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }

    test::TempDir dir;
    std::optional<std::string> saved_home_;
};

TEST_F(PhotosTest, SizesFollowTheShrinkRule) {
    struct Case {
        int w, h, big_w, big_h, thumb_w, thumb_h;
    };
    // The full copy is expected to fit a 2000-pixel box and the thumbnail a 640 box, keeping the
    // ratio and rounding to the nearest pixel, with at least one. For 3000 x 2000, 2000/3000 x
    // 2000 = 1333.3 gives 1333, and 640/3000 x 2000 = 426.7 gives 427. For 5000 x 3, the heights
    // 1.2 and 0.38 both stay 1. A 500 x 400 picture is not enlarged.
    const Case cases[] = {
        {4000, 3000, 2000, 1500, 640, 480}, {3000, 2000, 2000, 1333, 640, 427},
        {3024, 4032, 1500, 2000, 480, 640}, {1920, 1080, 1920, 1080, 640, 360},
        {1000, 800, 1000, 800, 640, 512},   {500, 400, 500, 400, 500, 400},
        {5000, 3, 2000, 1, 640, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const fs::path src = dir.path() / "src.jpg";
        write_file(src, jpeg_of(plain(c.w, c.h)));
        // Car 7 and the same src path are reused for every case. Each add gets a fresh stem, so
        // files from earlier cases do not get in the way.
        const std::string stem = photos::add_file(7, src);
        const VImage big = stored(7, stem, false), thumb = stored(7, stem, true);
        EXPECT_EQ(big.width(), c.big_w);
        EXPECT_EQ(big.height(), c.big_h);
        EXPECT_EQ(thumb.width(), c.thumb_w);
        EXPECT_EQ(thumb.height(), c.thumb_h);
        // Averaging keeps a flat colour, partial boxes at the edges included.
        for (const VImage& f : {big, thumb}) {
            // The bottom-right pixel, the one that comes from a partial averaging box when the
            // size does not divide evenly.
            const auto corner = f.getpoint(f.width() - 1, f.height() - 1);
            EXPECT_NEAR(corner[0], 90, 4);
            EXPECT_NEAR(corner[2], 200, 4);
        }
    }
}

TEST_F(PhotosTest, StemsAreVersionFourHexAndFresh) {
    std::set<std::string> seen;
    // Each of 50 stems must pass is_stem and carry '4' at index 12, and the set must end up with
    // 50 distinct entries.
    for (int i = 0; i < 50; ++i) {
        const std::string stem = photos::new_stem();
        ASSERT_TRUE(photos::is_stem(stem)) << stem;
        EXPECT_EQ(stem[12], '4');
        seen.insert(stem);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(PhotosTest, SidewaysPhoneShotIsStoredUprightWithoutTheTag) {
    // Stored 60 x 40 with the top half red, tagged "rotate 90° clockwise to view".
    VImage red = plain(60, 20, {255, 0, 0}), blue = plain(60, 20, {0, 0, 255});
    // copy() makes a fresh image, so the orientation tag is set on it without touching red or
    // blue.
    VImage shot = red.join(blue, VIPS_DIRECTION_VERTICAL).copy();
    shot.set(VIPS_META_ORIENTATION, 6);
    const fs::path src = dir.path() / "phone.jpg";
    write_file(src, jpeg_of(shot));
    // Confirms that the tag survived the JPEG encode; otherwise the upright checks below would
    // prove nothing.
    ASSERT_EQ(image::Image::open_file(src).orientation(), 6);

    const std::string stem = photos::add_file(3, src);
    const VImage big = stored(3, stem, false);
    // The stored 60 x 40 picture, turned a quarter turn, becomes 40 x 60.
    EXPECT_EQ(big.width(), 40);
    EXPECT_EQ(big.height(), 60);
    // Turning clockwise puts the former top row on the right.
    EXPECT_GT(big.getpoint(35, 30)[0], 200);  // red
    EXPECT_GT(big.getpoint(5, 30)[2], 200);   // blue
    // A camera-sized one is shrunk to the upright box, not the stored one.
    VImage camera = plain(4032, 3024).copy();
    camera.set(VIPS_META_ORIENTATION, 6);
    write_file(src, jpeg_of(camera));
    const std::string large = photos::add_file(3, src);
    EXPECT_EQ(stored(3, large, false).width(), 1500);
    EXPECT_EQ(stored(3, large, false).height(), 2000);
    EXPECT_EQ(stored(3, large, true).width(), 480);
    EXPECT_EQ(stored(3, large, true).height(), 640);

    for (bool thumb : {false, true}) {
        const VImage f = stored(3, stem, thumb);
        // get_typeof returns 0 when a field is absent, so each stored copy must carry no
        // orientation, EXIF or ICC field.
        EXPECT_EQ(f.get_typeof(VIPS_META_ORIENTATION), 0u);
        EXPECT_EQ(f.get_typeof(VIPS_META_EXIF_NAME), 0u);
        EXPECT_EQ(f.get_typeof(VIPS_META_ICC_NAME), 0u);
    }
}

TEST_F(PhotosTest, TransparencyBecomesWhiteAndGreyBecomesRgb) {
    // bandjoin_const appends an alpha band: 0 here, and 128 for half on the next line.
    VImage clear = plain(32, 32, {200, 0, 0}).bandjoin_const({0});  // fully transparent red
    VImage half = plain(32, 32, {0, 0, 0}).bandjoin_const({128});   // half-transparent black
    // A single-band image, to check that grey input is stored as three sRGB bands.
    VImage grey = (VImage::black(32, 32) + 77).cast(VIPS_FORMAT_UCHAR);
    struct Case {
        const char* name;
        VImage im;
        std::vector<double> expected;
    };
    // Expected colours after flattening on white. Alpha 0 gives white. Alpha 128 over black gives
    // 255 x 127/255 = 127. Grey 77 is repeated in all three bands.
    const Case cases[] = {
        {"transparent", clear, {255, 255, 255}},
        {"half", half, {127, 127, 127}},
        {"grey", grey, {77, 77, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through add_data, the upload path, with PNG because JPEG cannot carry alpha.
        const std::string stem = photos::add_data(1, base64(png_of(c.im)));
        for (bool thumb : {false, true}) {
            const VImage f = stored(1, stem, thumb);
            EXPECT_EQ(f.bands(), 3);
            EXPECT_EQ(f.interpretation(), VIPS_INTERPRETATION_sRGB);
            const auto px = f.getpoint(16, 16);
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(px[b], c.expected[b], 3);
        }
    }
}

TEST_F(PhotosTest, DataUrlAndBarePayloadStoreTheSamePicture) {
    VImage im = plain(120, 80, {10, 200, 30});
    const std::string payload = base64(png_of(im));
    // The same picture is stored once from a full data URL and once, below, from a bare wrapped
    // payload.
    const std::string a = photos::add_data(5, "data:image/png;base64," + payload);
    // Line breaks as mail programs insert them are skipped.
    std::string wrapped;
    // Splits the payload every 76 characters, with CRLF after each piece, the last one included.
    for (std::size_t i = 0; i < payload.size(); i += 76) wrapped += payload.substr(i, 76) + "\r\n";
    const std::string b = photos::add_data(5, wrapped);
    // The stems differ, yet both copies are byte-for-byte equal, so neither the URL header nor the
    // line breaks change the stored picture.
    EXPECT_NE(a, b);
    EXPECT_EQ(read_file(car_dir(5) / (a + ".jpg")), read_file(car_dir(5) / (b + ".jpg")));
    EXPECT_EQ(read_file(car_dir(5) / (a + "_t.jpg")), read_file(car_dir(5) / (b + "_t.jpg")));

    // Passing false asks for the full copy; the default, used below, gives the thumbnail.
    const std::string url = photos::data_url(5, a, false);
    ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
    // The URL must be a single line, and its payload must be exactly the base64 of the stored
    // file.
    EXPECT_EQ(url.find('\n'), std::string::npos);
    EXPECT_EQ(url, "data:image/jpeg;base64," + base64(read_file(car_dir(5) / (a + ".jpg"))));
    EXPECT_EQ(photos::data_url(5, a),
              "data:image/jpeg;base64," + base64(read_file(car_dir(5) / (a + "_t.jpg"))));
}

TEST_F(PhotosTest, UploadLimitIsExactlyFortyMebibytes) {
    // A real picture followed by padding, which the JPEG decoder never reads.
    std::string bytes = jpeg_of(plain(16, 16));
    // resize pads with zero bytes to exactly MAX_UPLOAD. The limit applies to the decoded byte
    // count, not to the length of the base64 text.
    bytes.resize(photos::MAX_UPLOAD, '\0');
    EXPECT_TRUE(photos::is_stem(photos::add_data(2, base64(bytes))));
    // One byte more must be refused as ValueError with the fixed message.
    bytes.push_back('\0');
    try {
        photos::add_data(2, base64(bytes));
        FAIL() << "one byte over the limit was taken";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Fotka je moc velká (víc než 40 MB).");
    }
}

// Each refusal below must leave nothing behind; the last check looks under the whole photos
// folder.
TEST_F(PhotosTest, WhatIsNotAPictureWritesNothing) {
    const fs::path text = dir.path() / "notes.jpg";
    write_file(text, "Výměna oleje, filtry, 12. 3.\n");
    std::string truncated = jpeg_of(plain(300, 200));
    truncated.resize(truncated.size() / 2);
    const fs::path half = dir.path() / "half.jpg";
    write_file(half, truncated);

    // Content that is not a picture fails as image::Error. A missing file, malformed base64 and a
    // negative car id are expected as ValueError instead.
    EXPECT_THROW(photos::add_file(9, text), image::Error);
    EXPECT_THROW(photos::add_file(9, half), image::Error);
    EXPECT_THROW(photos::add_file(9, dir.path() / "missing.jpg"), ValueError);
    // An empty payload is refused as a picture (image::Error), not as bad base64.
    EXPECT_THROW(photos::add_data(9, ""), image::Error);
    EXPECT_THROW(photos::add_data(9, base64("just some text")), image::Error);
    EXPECT_THROW(photos::add_data(9, "QUJDRA=="), image::Error);  // "ABCD"
    EXPECT_THROW(photos::add_data(9, "QUJDR"), ValueError);       // lone final character
    EXPECT_THROW(photos::add_data(9, "QUJDRA"), ValueError);      // missing fill
    EXPECT_THROW(photos::add_file(-1, dir.path() / "src.jpg"), ValueError);
    EXPECT_TRUE(files_below(dir.path() / "data" / "photos").empty());
}

TEST_F(PhotosTest, HugeDeclaredSizeIsRefusedFromTheHeader) {
    // Declares 50,000 x 50,000 pixels, that is 2,500 megapixels, in under 200 bytes.
    const std::string bomb = png_declaring(50'000, 50'000);
    ASSERT_LT(bomb.size(), 200u);
    const fs::path src = dir.path() / "bomb.png";
    write_file(src, bomb);
    // Route 0 reads the picture from a file and route 1 takes it as an upload. Both must refuse
    // with a message naming megapixels.
    for (int route = 0; route < 2; ++route) {
        try {
            if (route == 0)
                photos::add_file(4, src);
            else
                photos::add_data(4, base64(bomb));
            FAIL() << "a 2.5-gigapixel picture was taken";
        } catch (const image::Error& e) {
            EXPECT_NE(std::string(e.what()).find("megapixel"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(files_below(dir.path() / "data" / "photos").empty());
}

// After an add, only the two final names may be in the folder; any temporary name left behind
// would show up in the set.
TEST_F(PhotosTest, FilesAppearOnlyWhole) {
    const std::string stem = photos::add_data(8, base64(png_of(plain(50, 50))));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(car_dir(8))) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{stem + ".jpg", stem + "_t.jpg"}));
}

TEST_F(PhotosTest, ReadsAndRemovalsOfWhatIsGone) {
    // A photo that is not there reads as an empty URL, not as an error.
    EXPECT_EQ(photos::data_url(11, "0123456789abcdef"), "");
    EXPECT_TRUE(fs::is_directory(car_dir(11)));  // a read makes the car folder
    EXPECT_NO_THROW(photos::remove(11, "0123456789abcdef"));
    EXPECT_NO_THROW(photos::remove_car(12));
    EXPECT_FALSE(fs::exists(car_dir(12)));

    // Names from the store never reach outside the car folder.
    write_file(dir.path() / "data" / "secret.jpg", "x");
    // A stem with path parts is neither read nor removed; the file two levels up must still exist.
    EXPECT_EQ(photos::data_url(11, "../../secret"), "");
    photos::remove(11, "../../secret");
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "secret.jpg"));

    const std::string stem = photos::add_data(11, base64(png_of(plain(20, 20))));
    // After remove, both files of the stem are gone and its URL is empty again.
    photos::remove(11, stem);
    EXPECT_EQ(photos::data_url(11, stem, false), "");
    EXPECT_TRUE(files_below(car_dir(11)).empty());
    photos::add_data(11, base64(png_of(plain(20, 20))));
    photos::remove_car(11);
    EXPECT_FALSE(fs::exists(car_dir(11)));
}

TEST_F(PhotosTest, MirrorCopiesOnlyWhatTheTargetLacks) {
    const fs::path target = dir.path() / "Fotky aut";
    // mirror_to returns how many files it copied. With no photos it copies nothing and does not
    // even make the target folder.
    EXPECT_EQ(photos::mirror_to(target), 0);
    EXPECT_FALSE(fs::exists(target));

    const std::string a = photos::add_data(1, base64(png_of(plain(30, 30))));
    photos::add_data(2, base64(png_of(plain(30, 30))));
    // Two photos on two cars, each with a full copy and a thumbnail, make 4 files. A second run
    // finds them all present and copies 0.
    EXPECT_EQ(photos::mirror_to(target), 4);
    EXPECT_EQ(photos::mirror_to(target), 0);
    EXPECT_EQ(read_file(target / "1" / (a + ".jpg")), read_file(car_dir(1) / (a + ".jpg")));
    // Copies keep the source's modification time.
    EXPECT_EQ(fs::last_write_time(target / "1" / (a + ".jpg")),
              fs::last_write_time(car_dir(1) / (a + ".jpg")));

    photos::remove(1, a);
    photos::add_data(1, base64(png_of(plain(30, 30))));
    // Only the new photo's 2 files are copied. The removed photo's copies stay, so the target
    // holds 4 + 2 = 6.
    EXPECT_EQ(photos::mirror_to(target), 2);
    EXPECT_TRUE(fs::exists(target / "1" / (a + ".jpg")));  // the mirror only grows
    EXPECT_EQ(files_below(target).size(), 6u);
}

// A window whose open dialog answers what the test chose.
class FakeWindow : public platform::Window {
  public:
    // What open_files returns; an empty answer plays a cancelled dialog.
    std::vector<fs::path> answer;
    // filters and multiple record what the code under test asked the dialog for.
    std::vector<platform::FileFilter> filters;
    bool multiple = false;

    Json evaluate(const std::string&) override { return nullptr; }
    std::vector<fs::path> open_files(const std::vector<platform::FileFilter>& f, bool m) override {
        filters = f;
        multiple = m;
        return answer;
    }
    std::optional<fs::path> save_file(const std::string&,
                                      const std::vector<platform::FileFilter>&) override {
        return std::nullopt;
    }
    void close() override {}
};

// Adds a store in the temporary home, an Api over it, and one customer with one car, whose id is
// kept in car.
class PhotoMethodsTest : public PhotosTest {
  protected:
    void SetUp() override {
        PhotosTest::SetUp();
        db = std::make_unique<Database>(dir.path() / "temdix.db");
        api = std::make_unique<Api>(*db);
        car =
            db->add_car(db->save_customer(Json{{"name", "Petr Malý"}}), Json{{"spz", "3EF 1111"}});
    }
    // Calls an Api method by name with a JSON array of arguments.
    Json call(std::string_view name, Json args) { return api->call(name, args); }

    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
    std::int64_t car = 0;
};

TEST_F(PhotoMethodsTest, PickCountsGoodAndBadFiles) {
    // Before any window is attached, the call answers not ok, with nothing added and no bad count.
    EXPECT_EQ(call("pick_photos", {car}), (Json{{"ok", false}, {"added", 0}}));  // no window

    FakeWindow window;
    api->_attach_window(&window);
    // The empty answer plays a cancelled dialog. The dialog must have been opened for several
    // files, with one filter offering these patterns.
    EXPECT_EQ(call("pick_photos", {car}), (Json{{"ok", false}, {"added", 0}}));  // cancelled
    EXPECT_TRUE(window.multiple);
    ASSERT_EQ(window.filters.size(), 1u);
    EXPECT_EQ(window.filters[0].name, "Fotky");
    for (const char* p : {"*.jpg", "*.JPG", "*.jpeg", "*.png", "*.PNG", "*.webp", "*.bmp", "*.BMP"})
        EXPECT_NE(
            std::find(window.filters[0].patterns.begin(), window.filters[0].patterns.end(), p),
            window.filters[0].patterns.end())
            << p;

    const fs::path a = dir.path() / "a.jpg", b = dir.path() / "b.png", bad = dir.path() / "c.jpg";
    write_file(a, jpeg_of(plain(40, 30)));
    write_file(b, png_of(plain(40, 30)));
    write_file(bad, "not a picture");
    window.answer = {a, bad, b};
    // Good files count as added and bad ones as bad. Here and below, the answer is ok only when at
    // least one file was added.
    EXPECT_EQ(call("pick_photos", {car}), (Json{{"ok", true}, {"added", 2}, {"bad", 1}}));
    EXPECT_EQ(db->car_photos(car).size(), 2u);
    window.answer = {bad};
    EXPECT_EQ(call("pick_photos", {car}), (Json{{"ok", false}, {"added", 0}, {"bad", 1}}));
    // Names that lead to no file count as bad at once, neither waiting for a
    // writer nor reading without end.
    const fs::path fifo = dir.path() / "d.jpg", zero = dir.path() / "e.jpg";
    // A FIFO would block a reader until some writer opens it, and /dev/zero never ends. Both must
    // count as bad without hanging the call.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    window.answer = {fifo, a, zero};
    EXPECT_EQ(call("pick_photos", {car}), (Json{{"ok", true}, {"added", 1}, {"bad", 2}}));
    window.answer = {a};
    // Car 9999 does not exist, so even the good file counts as bad.
    EXPECT_EQ(call("pick_photos", {9999}), (Json{{"ok", false}, {"added", 0}, {"bad", 1}}));
}

// A photo that is not stored leaves no file, whichever step refuses it: the
// store's row, or the thumbnail's name once the viewing copy has its own.
TEST_F(PhotoMethodsTest, APhotoNotStoredLeavesNoFile) {
    FakeWindow window;
    api->_attach_window(&window);
    // The same picture is prepared both as an upload payload and as a file for the dialog.
    const std::string payload = base64(jpeg_of(plain(300, 200)));
    const fs::path src = dir.path() / "a.jpg";
    write_file(src, jpeg_of(plain(300, 200)));
    window.answer = {src};
    const Json refusal{{"ok", false},
                       {"error", "Tohle se nepodařilo otevřít jako fotku. Zkuste JPG nebo PNG."}};

    // An unknown vehicle (not even a folder is made for it), then a store
    // that refuses every photo row.
    EXPECT_EQ(call("add_photo_data", {9999, payload}), refusal);
    EXPECT_EQ(call("pick_photos", {9999}), (Json{{"ok", false}, {"added", 0}, {"bad", 1}}));
    EXPECT_FALSE(fs::exists(car_dir(9999)));
    // A trigger that aborts every insert into photos plays a store that refuses the row after the
    // image was made.
    db->run("CREATE TRIGGER full BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_EQ(call("add_photo_data", {car, payload}), refusal);
    EXPECT_EQ(call("pick_photos", {car}), (Json{{"ok", false}, {"added", 0}, {"bad", 1}}));
    EXPECT_TRUE(files_below(car_dir(car)).empty());
    db->run("DROP TRIGGER full");

    // A folder where the thumbnail belongs: the viewing copy goes again.
    {
        // prepare_data makes the photo without a row; place() then puts its files under their
        // names.
        photos::NewPhoto photo = photos::prepare_data(car, payload);
        // A directory at the thumbnail's name makes place() throw. Once photo leaves the scope, no
        // regular file may remain in the car folder.
        fs::create_directories(car_dir(car) / (photo.stem() + "_t.jpg") / "in the way");
        EXPECT_ANY_THROW(photo.place());
    }
    std::vector<fs::path> files;
    // Directories are skipped here, because the blocking folder itself stays behind.
    for (const auto& e : fs::directory_iterator(car_dir(car)))
        if (!e.is_directory()) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{});

    // With the trigger dropped, the same upload goes through. files_below counts the two regular
    // files but not the blocking folder.
    EXPECT_EQ(call("add_photo_data", {car, payload})["ok"], true);
    EXPECT_EQ(files_below(car_dir(car)).size(), 2u);
}

// The vehicle is deleted by another program while its photo is made: the
// refusal leaves not even the folder that was made for the photo.
TEST_F(PhotoMethodsTest, AVehicleDeletedWhileItsPhotoIsMadeKeepsNoFolder) {
    const std::int64_t gone =
        db->add_car(db->save_customer(Json{{"name", "Eva Malá"}}), Json{{"spz", "1AB 2222"}});
    // A second connection to the same database file holds a write transaction, so the photo's
    // insert has to wait behind it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The thread waits until the photo's two temporaries exist, then deletes the car and commits,
    // which ends the other connection's transaction. The test then expects the upload to be
    // refused.
    std::thread deleting([&] {
        // The photo's two temporaries stand: the image is made, the row waits.
        EXPECT_TRUE(test::eventually([&] {
            std::error_code ec;
            // The error_code overloads keep the polling from throwing while the folder is still
            // being made.
            return fs::is_directory(car_dir(gone), ec) &&
                   std::distance(fs::directory_iterator(car_dir(gone), ec), fs::directory_iterator()) == 2;
        }));
        const std::string drop = "DELETE FROM cars WHERE id = " + std::to_string(gone) + "; COMMIT";
        EXPECT_EQ(sqlite3_exec(other, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });
    EXPECT_EQ(call("add_photo_data", {gone, base64(png_of(plain(40, 30)))}),
              (Json{{"ok", false}, {"error", "Tohle se nepodařilo otevřít jako fotku. Zkuste JPG nebo PNG."}}));
    deleting.join();
    sqlite3_close(other);
    // Not even the car folder may stay, and no row may have been written.
    EXPECT_FALSE(fs::exists(car_dir(gone)));
    EXPECT_TRUE(db->car_photos(gone).empty());
}

// Runs photo_way (tests/photo_way.cpp) with the photos of home, after before()
// in the new process (false: it cannot be done here, and the answer is
// "skip"); answers what it printed, or how it ended when not by itself.
std::string photo_way(const fs::path& home, const std::vector<std::string>& args,
                      const std::function<bool()>& before = [] { return true; }) {
    // The pipe carries the child's standard output back to the parent.
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    // The child only prepares its environment and then starts photo_way with execv, so the image
    // work runs in a fresh program rather than in a forked copy of this one.
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(out[0]);
        setenv("TEMDIX_HOME", home.c_str(), 1);
        unsetenv("TEMDIX_NAHLED");
        // before() runs in the child before exec, so the mounts and capability changes it makes
        // reach photo_way but not the test process.
        if (!before()) {
            const std::string skip = "skip";
            (void)!::write(out[1], skip.data(), skip.size());
            // _exit ends the child at once, without running exit handlers or test teardown in the
            // forked copy.
            _exit(0);
        }
        ::dup2(out[1], STDOUT_FILENO);
        // TEMDIX_PHOTO_WAY is the program's path, given as a macro when the tests are built; the
        // caller's arguments follow it.
        std::vector<std::string> argv{TEMDIX_PHOTO_WAY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        // execv takes char*. data() of a non-const string is writable, and argv outlives the call.
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        // Reached only when execv fails; 127 then marks that the program could not be started.
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A kill by signal is appended, such as "killed by 9" for SIGKILL on Linux, so callers can
    // compare the whole text.
    if (WIFSIGNALED(status)) text += "killed by " + std::to_string(WTERMSIG(status));
    return text;
}

// The program killed while a photo's files stand under their names and its
// row's transaction has not committed (the page's upload, the phone's photo,
// each the moment it commits), and killed just after the commit, before the
// photo was kept: the next start's steps leave every photo file with its row
// and no file without one.
TEST_F(PhotoMethodsTest, AfterAKillEveryPhotoFileHasItsRow) {
    const test::LedgerOfTheDataFolder ledger;
    const fs::path picture = dir.path() / "shot.png";
    write_file(picture, png_of(plain(40, 30)));
    const auto photo_files = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(car_dir(car))) out.insert(e.path().filename().string());
        return out;
    };
    const auto ledger_now = [] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(paths::ledger_dir())) out.insert(e.path().filename().string());
        return out;
    };
    // The first run sets the ledger's resting state, kept in idle to compare against after each
    // case.
    leftovers::remove();  // the first start: what the ledger holds with no work under way
    const auto idle = ledger_now();
    const struct Case {
        const char* way;
        bool row;  // its row was committed
    } cases[] = {{"page-killed", false}, {"phone-killed", false}, {"kept-never", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        // Each case starts with an empty car folder and no photo rows.
        fs::remove_all(car_dir(car));
        db->run("DELETE FROM photos");
        // The child must die by SIGKILL: at the commit hook for the -killed ways, and after the
        // transaction for kept-never.
        ASSERT_EQ(photo_way(dir.path(), {c.way, db->path().string(), std::to_string(car), picture.string()}),
                  "killed by " + std::to_string(SIGKILL));
        // Both files under their names, the temporaries gone.
        const auto left = photo_files();
        ASSERT_EQ(left.size(), 2u);
        // Stems are 16 characters long, and both names of the pair start with the stem, so the
        // set's first entry yields it.
        const std::string stem = left.begin()->substr(0, 16);
        ASSERT_EQ(left, (std::set<std::string>{stem + ".jpg", stem + "_t.jpg"}));

        // Then the next start's steps, in order: leftovers::remove, then remove_unkept_photos on a
        // freshly opened store.
        leftovers::remove();
        {
            Database next(db->path());
            leftovers::remove_unkept_photos(next);

            // The row exists only for kept-never, and the files must stay exactly when it does.
            EXPECT_EQ(next.has_photo(car, stem), c.row);
            EXPECT_EQ(photo_files(), c.row ? left : std::set<std::string>{});
        }
        // The open store's own note goes with its close.
        EXPECT_EQ(ledger_now(), idle);
    }
}

// A refusal the computer causes (a full or read-only disk under the photos,
// rights refused there, the store moved away) tells the shop so, and the
// picture is never blamed for it; no file stays. The disks in a process of
// its own, whose mounts no other process sees.
TEST_F(PhotoMethodsTest, ADiskOrStoreThatRefusesIsSaidSo) {
    const fs::path picture = dir.path() / "shot.png";
    write_file(picture, png_of(plain(40, 30)));
    const fs::path album = dir.path() / "data" / "photos";
    // Makes the car folder, so album exists as a mount point when the children mount over it.
    photos::folder(car);
    // The expected output line, since photo_way prints the answer's dump followed by a newline.
    const auto answer = [](const std::string& sentence) {
        return Json{{"ok", false}, {"error", sentence}}.dump() + "\n";
    };
    // The same sentence is expected for a read-only disk and for both refused-rights cases.
    const std::string read_only =
        "Na disk nelze zapisovat: je jen pro čtení, nebo k tomu program nemá oprávnění. Nic se neuložilo.";
    struct Case {
        const char* what;
        std::function<bool()> trouble;  // in the new process
        std::string sentence;
    } cases[] = {
        {"a full disk",
         [&] {
             // Mounts a 1 MiB tmpfs over the photos folder, remakes the car folder on it, then
             // fills it. A false result, from no mounts of its own or a refused mount, makes
             // photo_way answer "skip".
             if (!test::own_mounts() || mount("tmpfs", album.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
             photos::folder(car);
             test::fill_disk(album);
             return true;
         },
         "Na disku došlo volné místo, a tak na něj nelze nic uložit. Uvolněte na něm místo a zkuste to znovu."},
        {"a read-only disk",
         [&] {
             // A bind mount of the folder onto itself, remounted read-only, makes just that folder
             // read-only.
             return test::own_mounts() && mount(album.c_str(), album.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, album.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         read_only},
        // Refused rights, on a disk of the process's own: a car folder made
        // immutable (EPERM), and one of another user's that the process,
        // which no longer passes over rights, may not write into (EACCES).
        {"a folder made immutable",
         [&] {
             if (!test::own_mounts() || mount("tmpfs", album.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
             const int fd = ::open(photos::folder(car).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             int flags = 0;
             // The comma expression adds the immutable flag only after the flags were read. Any
             // failing step returns false, and the case is skipped.
             return fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
         },
         read_only},
        {"a folder the program may not write into",
         [&] {
             if (!test::own_mounts() || mount("tmpfs", album.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
             // The car folder is handed to uid and gid 65534. The two capabilities that let a
             // process bypass file permission checks are dropped from the bounding set, so the
             // program started by execv lacks them.
             return ::chown(photos::folder(car).c_str(), 65534, 65534) == 0 &&
                    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
                    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
         },
         read_only},
    };
    for (const Case& c : cases) {
        // Each case runs the page upload in its own process, with its trouble() set up there
        // first.
        const std::string result = photo_way(dir.path(), {"page", db->path().string(), std::to_string(car), picture.string()}, c.trouble);
        // A skipped case is reported on standard output and is not counted as a failure.
        if (result == "skip") {
            std::cout << "not tried here (no mount of its own): " << c.what << "\n";
            continue;
        }
        EXPECT_EQ(result, answer(c.sentence)) << c.what;
    }
    // No case may leave a file in this process's car folder, which the mounts only covered inside
    // the children.
    EXPECT_TRUE(files_below(car_dir(car)).empty());

    // The store's file taken away under the running program.
    fs::rename(db->path(), dir.path() / "elsewhere.db");
    // Moving the store's file away while the Api's connection stays open must be answered with
    // db::MOVED and must leave no file.
    EXPECT_EQ(call("add_photo_data", {car, base64(read_file(picture))}).dump() + "\n", answer(std::string(db::MOVED)));
    EXPECT_TRUE(files_below(car_dir(car)).empty());
}

TEST_F(PhotoMethodsTest, UploadAnswersOneRefusalForEveryFailure) {
    const std::string payload = base64(png_of(plain(40, 30)));
    // Both forms of upload are taken, and each answer's id must name a stored row.
    for (const Json& text : {Json("data:image/png;base64," + payload), Json(payload)}) {
        const Json r = call("add_photo_data", {car, text});
        EXPECT_EQ(r["ok"], true);
        EXPECT_FALSE(db->photo(r["id"].get<std::int64_t>()).is_null());
    }
    // One byte over MAX_UPLOAD, so it is refused like every other bad argument.
    std::string huge(photos::MAX_UPLOAD + 1, '\0');
    const Json refusal{{"ok", false},
                       {"error", "Tohle se nepodařilo otevřít jako fotku. Zkuste JPG nebo PNG."}};
    // An empty payload, null, text with commas, an oversized payload, a car id that is not a
    // number, and an unknown car all get the same refusal.
    for (const Json& args : {Json{car, ""}, Json{car, nullptr}, Json{car, "a,b,c"},
                             Json{car, base64(huge)}, Json{"auto", payload}, Json{9999, payload}})
        EXPECT_EQ(call("add_photo_data", args), refusal) << args.dump().substr(0, 40);
    // Only the two good uploads left rows.
    EXPECT_EQ(db->car_photos(car).size(), 2u);
}

TEST_F(PhotoMethodsTest, ShowMarkAndDelete) {
    // The fixed clock pins the time the photo is dated with, which the date check below relies on.
    test::FixedClock at("2025-07-03T10:00:00");
    const auto pid = call("add_photo_data", {car, base64(png_of(plain(40, 30)))})["id"];
    const Json row = db->photo(pid.get<std::int64_t>());
    const Json shown = call("photo", {pid});
    EXPECT_EQ(shown["id"], pid);
    EXPECT_EQ(shown["src"], photos::data_url(car, row["file"].get<std::string>(), false));
    EXPECT_EQ(shown["main"], false);
    EXPECT_EQ(shown["date"], "3. 7. 2025");
    // An id with no photo answers null.
    EXPECT_TRUE(call("photo", {pid.get<std::int64_t>() + 50}).is_null());

    EXPECT_EQ(call("set_main_photo", {car, pid}), true);
    EXPECT_EQ(call("photo", {pid})["main"], true);
    // An empty string clears the main photo, as null does in the next test.
    EXPECT_EQ(call("set_main_photo", {car, ""}), true);
    EXPECT_EQ(call("photo", {pid})["main"], false);

    photos::remove(car, row["file"].get<std::string>());
    // With both files removed outside the program, the photo still answers, with an empty src.
    EXPECT_EQ(call("photo", {pid})["src"], "");  // files gone outside the program

    const auto second = call("add_photo_data", {car, base64(png_of(plain(40, 30)))})["id"];
    const std::string stem = db->photo(second.get<std::int64_t>())["file"];
    // Deleting removes the row and both files; deleting the same id again answers false.
    EXPECT_EQ(call("delete_photo", {second}), true);
    EXPECT_TRUE(db->photo(second.get<std::int64_t>()).is_null());
    EXPECT_FALSE(fs::exists(car_dir(car) / (stem + ".jpg")));
    EXPECT_FALSE(fs::exists(car_dir(car) / (stem + "_t.jpg")));
    EXPECT_EQ(call("delete_photo", {second}), false);
}

// The vehicle card flags a photo as main exactly when the photo itself says so,
// whatever it lists first.
TEST_F(PhotoMethodsTest, CardFlagsOnlyTheChosenPhotoAsMain) {
    const auto add = [&] {
        return call("add_photo_data", {car, base64(png_of(plain(40, 30)))})["id"].get<std::int64_t>();
    };
    // older is added first and newer second.
    const std::int64_t older = add(), newer = add();
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::pair<std::int64_t, bool>> card;  // listed order with main flags
    };
    // With none chosen, the card lists the newest photo first. A chosen photo is listed first.
    // Deleting the chosen one leaves the other photo unflagged.
    const std::vector<Step> steps{
        {"none chosen", [] {}, {{newer, false}, {older, false}}},
        {"older chosen", [&] { call("set_main_photo", {car, older}); },
         {{older, true}, {newer, false}}},
        {"choice cleared", [&] { call("set_main_photo", {car, nullptr}); },
         {{newer, false}, {older, false}}},
        {"chosen one deleted",
         [&] {
             call("set_main_photo", {car, newer});
             call("delete_photo", {newer});
         },
         {{older, false}}},
    };
    // The steps act in order on the same car, each building on the state the previous one left.
    for (const auto& s : steps) {
        s.act();
        const Json listed = call("car", {car})["photos"];
        ASSERT_EQ(listed.size(), s.card.size()) << s.what;
        for (std::size_t i = 0; i < s.card.size(); ++i) {
            EXPECT_EQ(listed[i]["id"], s.card[i].first) << s.what;
            EXPECT_EQ(listed[i]["main"], s.card[i].second) << s.what;
            // The flag on the card must match what the photo method itself reports for the same
            // id.
            EXPECT_EQ(call("photo", {s.card[i].first})["main"], s.card[i].second) << s.what;
        }
    }
}

}  // namespace
}  // namespace temdix
