// Typed addresses, link names, the reference resolver, response text,
// character references, icon pictures, data URLs, the start tags of a page
// and its icon links.

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/codec.hpp"
#include "app/links/html.hpp"
#include "app/links/links.hpp"
#include "app/photos/image.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using vips::VImage;

constexpr const char* TYPE_IT = "Napiš adresu stránky, například autokelly.cz.";
constexpr const char* NOT_AN_ADDRESS =
    "Tohle nevypadá jako adresa stránky. Napiš ji třeba jako autokelly.cz.";
constexpr const char* NO_SPACES = "Adresa stránky nesmí obsahovat mezery.";
constexpr const char* NOT_A_PICTURE = "Tenhle soubor se nepodařilo otevřít jako obrázek.";

// The LinkError text of clean_url, or the address with "=" in front.
std::string cleaned(const Json& typed) {
    try {
        return "=" + links::clean_url(typed);
    } catch (const links::LinkError& e) {
        return e.what();
    }
}

TEST(CleanUrl, CompletesOrRefusesWithTheFirstFailingRule) {
    const std::pair<Json, std::string> cases[] = {
        {nullptr, TYPE_IT},
        {"", TYPE_IT},
        {" \t\u00a0 ", TYPE_IT},
        {"autokelly.cz", "=https://autokelly.cz"},
        {"  autokelly.cz  ", "=https://autokelly.cz"},
        {"http://shop.example.cz/a/?q=1#x", "=http://shop.example.cz/a/?q=1#x"},
        {"HTTPS://Shop.Example.CZ/Díly/", "=HTTPS://Shop.Example.CZ/Díly/"},
        {"http://user@www.shop.cz:8080/x", "=http://user@www.shop.cz:8080/x"},
        {"autokelly", NOT_AN_ADDRESS},
        {"https://autokelly", NOT_AN_ADDRESS},
        {"localhost:8080", NOT_AN_ADDRESS},
        {"ftp://files.example.cz", NOT_AN_ADDRESS},
        {"javascript:alert(1)//x.cz", NOT_AN_ADDRESS},
        // "://" in the query: no scheme is put in front and none is found.
        {"shop.cz/?next=http://x.cz", NOT_AN_ADDRESS},
        {"https://[::1]/", NOT_AN_ADDRESS},
        {"https://[not-an-address]/", NOT_AN_ADDRESS},
        {"https://shop[.cz/", NOT_AN_ADDRESS},
        // A full-width solidus becomes "/" under compatibility normalisation.
        {"https://shop\uff0fevil.cz/", NOT_AN_ADDRESS},
        {"exa mple", NOT_AN_ADDRESS},
        {"shop.cz/a b", NO_SPACES},
        {"shop.cz/a\tb", NO_SPACES},
        {"shop.cz/a\u00a0b", NO_SPACES},
        {"shop.cz/a\u2028b", NO_SPACES},
        {"shop.cz/a\x01" "b", NO_SPACES},
        {"shop.cz/a\x7f", NO_SPACES},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(cleaned(typed), expected) << typed;
}

TEST(SuggestName, IsTheHostWithoutOneLeadingWww) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://www.autokelly.cz/dily", "autokelly.cz"},
        {"https://WWW.Shop.CZ", "shop.cz"},
        {"https://www.www.shop.cz", "www.shop.cz"},
        {"https://jan:heslo@www.shop.cz:8443/a", "shop.cz"},
        {"https://[2001:db8::1]:443/", "2001:db8::1"},
        {"mailto:jan@shop.cz", ""},
        {"https:///jen-cesta", ""},
    };
    for (const auto& [address, name] : cases) EXPECT_EQ(links::suggest_name(address), name) << address;
    EXPECT_THROW(links::suggest_name("https://shop[.cz/"), ValueError);
}

TEST(Resolve, FollowsTheStandardAndKeepsTheTextAsWritten) {
    // The reference examples of RFC 3986, section 5.4, and a few of our own.
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"HTTP://X.cz/A/../b%7e", "HTTP://X.cz/A/../b%7e"},
        {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
        {"g?a=%20&b", "http://a/b/c/g?a=%20&b"},
    };
    for (const auto& [reference, target] : cases)
        EXPECT_EQ(links::resolve(base, reference), target) << reference;
    EXPECT_EQ(links::resolve("https://shop.cz", "a.png"), "https://shop.cz/a.png");
    EXPECT_EQ(links::resolve("https://shop.cz?x=1", "/favicon.ico"), "https://shop.cz/favicon.ico");
}

TEST(ResponseText, DeclaredThenByTypeThenDetected) {
    const std::string czech_utf8 =
        "Příliš žluťoučký kůň úpěl ďábelské ódy, a to každý den znovu a znovu.";
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"caf\xe9", "text/html", "café"},
        {"caf\xc3\xa9", "text/html; charset=UTF-8", "café"},
        {"\xb9", "text/html; charset=\"ISO-8859-2\"", "š"},
        {"\x9e", "text/plain;charset=windows-1250", "ž"},
        {"{\"a\": \"\xc3\xa9\"}", "application/json", "{\"a\": \"é\"}"},
        {"a\xff"
         "b",
         "text/html; charset=utf-8",
         "a\ufffd"
         "b"},
        {"abc", "text/html; charset=no-such-charset", "abc"},
        {"\x9e", "text/html; charset*=utf-8''windows-1250", "ž"},
        {"\x9e", "text/html; charset*0=windows; charset*1=-1250", "ž"},
        {"\x9e", "text/html; name=\"a;charset=utf-8\"; charset=windows-1250", "ž"},
        {"\x9e", "text/html; CHARSET=\"windows-1250\"", "ž"},
        {czech_utf8, "", czech_utf8},
        {czech_utf8, "application/octet-stream", czech_utf8},
        {"", "text/html", ""},
    };
    for (const auto& [body, type, text] : cases)
        EXPECT_EQ(links::response_text(body, type), text) << type;
}

TEST(ResponseText, APageWithoutDeclaredCharsetNamesItsOwn) {
    const std::string utf8_meta = "<meta charset=\"utf-8\"><title>R\303\241dio \305\275lu\305\245ou\304\215k\303\275</title>";
    const std::string cp1250_equiv =
        "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1250\">\212\235";
    const std::tuple<const char*, std::string, std::string, std::string> cases[] = {
        {"meta charset, html without a parameter", utf8_meta, "text/html",
         "<meta charset=\"utf-8\"><title>Rádio Žluťoučký</title>"},
        {"http-equiv, no Content-Type", cp1250_equiv, "",
         "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1250\">Šť"},
        {"unquoted, after a comment naming another", "<!-- <meta charset=utf-8> --><meta charset=windows-1250>\236",
         "text/html", "<!-- <meta charset=utf-8> --><meta charset=windows-1250>ž"},
        {"the header's charset wins", "<meta charset=utf-8>\271", "text/html; charset=ISO-8859-2",
         "<meta charset=utf-8>š"},
        {"meta after the first KiB", std::string(1024, ' ') + "<meta charset=utf-8>\303\251", "text/html",
         std::string(1024, ' ') + "<meta charset=utf-8>Ã©"},
        {"a charset the decoder does not know", "<meta charset=no-such>\351", "text/html",
         "<meta charset=no-such>é"},
        {"plain text is no page", "<meta charset=utf-8>\303\251", "text/plain", "<meta charset=utf-8>Ã©"},
        {"a meta without charset", "<meta name=x content=\"charset=utf-8\">\351", "text/html",
         "<meta name=x content=\"charset=utf-8\">é"},
    };
    for (const auto& [what, body, type, text] : cases) EXPECT_EQ(links::response_text(body, type), text) << what;

    // Czech windows-1250 text without a declaration; the first is detected as
    // ISO-8859-2 (which would leave control characters where Š, Ť, Ž, š, ť, ž
    // stood), the second as windows-1250.
    const std::pair<std::string, std::string> czech[] = {
        {"P\370\355li\232 \236lu\235ou\350k\375 k\371\362", "Příliš žluťoučký kůň"},
        {"P\370\355li\232 \236lu\235ou\350k\375 k\371\362 \372p\354l \357\341belsk\351 \363dy. "
         "\212\235astn\375 \216of\355n, \232\355\370e sv\354ta. R\341dio \216lu\235ou\350k\375 "
         "k\371\362 hraje po\370\341d.",
         "Příliš žluťoučký kůň úpěl ďábelské ódy. Šťastný Žofín, šíře světa. Rádio Žluťoučký "
         "kůň hraje pořád."},
    };
    for (const auto& [bytes, text] : czech) EXPECT_EQ(links::response_text(bytes, ""), text);
}

TEST(ResponseText, APagesByteOrderMarkComesBeforeHeaderAndMeta) {
    const std::string czech = "/ikona-\u010de\u0161tina.png";
    const std::tuple<const char*, std::string, std::string, std::string> cases[] = {
        {"UTF-8, no charset anywhere", "\xef\xbb\xbf" + czech, "text/html", czech},
        {"UTF-8 against the header", "\xef\xbb\xbf" + czech, "text/html; charset=windows-1250", czech},
        {"UTF-8 against the meta", "\xef\xbb\xbf<meta charset=windows-1250>" + czech, "",
         "<meta charset=windows-1250>" + czech},
        {"UTF-16LE", std::string("\xff\xfe" "c\0a\0f\0\xe9\0", 10), "text/html; charset=utf-8", "caf\u00e9"},
        {"UTF-16BE", std::string("\xfe\xff" "\0c\0a\0f\0\xe9", 10), "", "caf\u00e9"},
        {"a body that is no page", "\xef\xbb\xbf" "caf\xc3\xa9", "text/plain", "\u00ef\u00bb\u00bf" "caf\u00c3\u00a9"},
    };
    for (const auto& [what, body, type, text] : cases) EXPECT_EQ(links::response_text(body, type), text) << what;
}

// The declaration an HTML parser finds before parsing: what the byte 0x9E
// after the markup turns into tells which one was taken (ž for windows-1250 or
// windows-1252, U+FFFD for UTF-8, U+009E for none: text/html is then ISO-8859-1).
TEST(ResponseText, MetaDeclarationIsFoundAsAnHtmlParserFindsIt) {
    constexpr const char* CP1250 = "ž";
    constexpr const char* UTF8 = "\ufffd";
    constexpr const char* NONE = "\u009e";
    const std::pair<std::string, const char*> cases[] = {
        {"<meta charset=windows-1250>", CP1250},
        {"<META CHARSET='Windows-1250'>", CP1250},
        {"<meta charset = \"windows-1250\" >", CP1250},
        {"<meta/charset=windows-1250>", CP1250},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">", CP1250},
        {"<meta http-equiv=content-type content=\"charset=windows-1250\">", CP1250},
        {"<meta http-equiv=CONTENT-TYPE content='text/html; CHARSET = \"windows-1250\"'>", CP1250},
        {"<meta http-equiv=content-type content=\"charsetx=utf-8; charset=windows-1250\">", CP1250},
        {"<meta content=\"text/html; charset=windows-1250\">", NONE},
        {"<meta http-equiv=refresh content=\"0; charset=windows-1250\">", NONE},
        {"<meta http-equiv=content-type content='text/html; charset=\"windows-1250'>", NONE},
        {"<meta charset=no-such><meta charset=windows-1250>", CP1250},
        {"<meta http-equiv=content-type content=\"charset=no-such\"><meta charset=utf-8>", UTF8},
        {"<meta charset=windows-1250 charset=utf-8>", CP1250},
        {"<meta content=\"charset=utf-8\" http-equiv=content-type charset=windows-1250>", CP1250},
        {"<meta charset=utf-16le>", UTF8},
        {"<meta charset=x-user-defined>", CP1250},
        {"<div title=\"<meta charset=utf-8>\"><meta charset=windows-1250>", CP1250},
        {"<div title='<meta charset=windows-1250>'>", NONE},
        {"<!-- <meta charset=utf-8> --><meta charset=windows-1250>", CP1250},
        {"<!--><meta charset=windows-1250>", CP1250},
        {"<!-- <meta charset=windows-1250>", NONE},
        {"<!DOCTYPE html><?xml encoding=\"utf-8\"?><meta charset=windows-1250>", CP1250},
        {"</p class=\"<meta charset=utf-8>\"><meta charset=windows-1250>", CP1250},
        {"</ <meta charset=windows-1250>", NONE},
        {"<metacharset=windows-1250>", NONE},
        {"<meta charset=windows-1250", NONE},
    };
    for (const auto& [markup, taken] : cases)
        EXPECT_EQ(links::response_text(markup + "\x9e", "text/html"), markup + taken) << markup;
}

TEST(HtmlReferences, DecodeAsAnHtmlParserDoes) {
    const std::pair<const char*, const char*> text_cases[] = {
        {"a &amp; b", "a & b"},
        {"&lt;b&gt;", "<b>"},
        {"&#233;&#xE9;&#XE9", "ééé"},
        {"&#0;|&#x110000;|&#xD800;|&#99999999999;", "\ufffd|\ufffd|\ufffd|\ufffd"},
        {"&#128;&#x9f;", "€Ÿ"},
        {"R&aacute;dio&nbsp;1", "Rádio\u00a01"},
        {"&nbsp", "\u00a0"},
        {"&notit; &notin;", "¬it; ∉"},
        {"&bogus; & &#; &#x; &", "&bogus; & &#; &#x; &"},
        {"&region=2", "®ion=2"},
    };
    for (const auto& [in, out] : text_cases) EXPECT_EQ(html::unescape(in), out) << in;
    const std::pair<const char*, const char*> attribute_cases[] = {
        {"?a=1&region=2", "?a=1&region=2"},
        {"?a=1&copy=2", "?a=1&copy=2"},
        {"?a=1&amp;b=2", "?a=1&b=2"},
        {"?a=1&amp=2", "?a=1&amp=2"},
        {"x&copy;", "x©"},
        {"x&copy", "x©"},
    };
    for (const auto& [in, out] : attribute_cases) EXPECT_EQ(html::unescape(in, true), out) << in;
}

// ---- Icon pictures ----

VImage rgba(int w, int h, std::vector<double> colour) {
    return (VImage::black(w, h, VImage::option()->set("bands", 4)) + colour)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string png_of(const VImage& im) {
    return image::take_blob(im.pngsave_buffer());
}

// An icon file whose frames are PNGs, in the order given.
std::string ico_of(const std::vector<std::string>& frames, const std::vector<int>& sides) {
    auto le16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    auto le32 = [&](std::string& s, unsigned v) {
        le16(s, v & 0xFFFF);
        le16(s, v >> 16);
    };
    std::string ico;
    le16(ico, 0);
    le16(ico, 1);
    le16(ico, static_cast<unsigned>(frames.size()));
    unsigned offset = static_cast<unsigned>(6 + 16 * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ico += static_cast<char>(sides[i] & 0xFF);
        ico += static_cast<char>(sides[i] & 0xFF);
        ico += std::string(2, '\0');
        le16(ico, 1);
        le16(ico, 32);
        le32(ico, static_cast<unsigned>(frames[i].size()));
        le32(ico, offset);
        offset += static_cast<unsigned>(frames[i].size());
    }
    for (const std::string& f : frames) ico += f;
    return ico;
}

struct Placed {
    int width = 0, height = 0, left = 0, top = 0;
    bool operator==(const Placed&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Placed& p) {
    return o << p.width << "x" << p.height << "@" << p.left << "," << p.top;
}

VImage decoded(const std::string& png) {
    return VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
}

// Where the picture sits in the icon: the box of every pixel with alpha.
// Every pixel outside it must be transparent black, colour included.
Placed placement(const VImage& icon) {
    const auto* px = static_cast<const std::uint8_t*>(icon.data());
    int x0 = icon.width(), y0 = icon.height(), x1 = -1, y1 = -1;
    bool coloured_outside = false;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const std::uint8_t* p = px + (y * icon.width() + x) * 4;
            if (p[3] != 0) {
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            } else if (p[0] || p[1] || p[2]) {
                coloured_outside = true;
            }
        }
    EXPECT_FALSE(coloured_outside);
    return {x1 - x0 + 1, y1 - y0 + 1, x0, y0};
}

TEST(ToPng, ShrinksNeverEnlargesAndCentresOnClearSquare) {
    struct Case {
        int w, h;
        Placed placed;
        int source;
    };
    const Case cases[] = {
        {16, 16, {16, 16, 56, 56}, 16},     {300, 40, {128, 17, 0, 55}, 40},
        {1000, 999, {128, 128, 0, 0}, 999}, {130, 1, {128, 1, 0, 63}, 1},
        {127, 128, {127, 128, 0, 0}, 127},  {129, 129, {128, 128, 0, 0}, 129},
    };
    for (const Case& c : cases) {
        const auto icon = links::to_png(png_of(rgba(c.w, c.h, {10, 200, 30, 255})));
        EXPECT_EQ(icon.source_size, c.source) << c.w << "x" << c.h;
        // An RGBA PNG (colour type 6, 8 bits) of exactly 128 x 128.
        ASSERT_GT(icon.png.size(), 26u);
        EXPECT_EQ(icon.png[24], 8);
        EXPECT_EQ(icon.png[25], 6);
        const VImage out = decoded(icon.png);
        ASSERT_EQ(out.width(), 128);
        ASSERT_EQ(out.height(), 128);
        ASSERT_EQ(out.bands(), 4);
        EXPECT_EQ(placement(out), c.placed) << c.w << "x" << c.h;
    }
}

TEST(ToPng, MultipliesEveryChannelByAlphaAndKeepsOpaquePixels) {
    const VImage half = decoded(links::to_png(png_of(rgba(4, 4, {255, 0, 0, 128}))).png);
    EXPECT_EQ(half.getpoint(62, 62), (std::vector<double>{128, 0, 0, 64}));

    const VImage opaque = rgba(40, 20, {200, 100, 50, 255});
    const std::string jpeg = image::take_blob(
        opaque.extract_band(0, VImage::option()->set("n", 3)).jpegsave_buffer(VImage::option()->set("Q", 95)));
    const VImage from_jpeg = decoded(links::to_png(jpeg).png);
    EXPECT_EQ(from_jpeg.getpoint(64, 64)[3], 255);
    EXPECT_EQ(placement(from_jpeg), (Placed{40, 20, 44, 54}));
}

TEST(ToPng, TakesTheLargestFrameOfAnIcon) {
    std::vector<std::string> frames;
    for (int side : {16, 48, 32}) frames.push_back(png_of(rgba(side, side, {double(side), 0, 0, 255})));
    const auto icon = links::to_png(ico_of(frames, {16, 48, 32}));
    EXPECT_EQ(icon.source_size, 48);
    const VImage out = decoded(icon.png);
    EXPECT_EQ(placement(out), (Placed{48, 48, 40, 40}));
    EXPECT_EQ(out.getpoint(64, 64)[0], 48);
}

// A PNG that declares its size and carries only a first bit of its pixels:
// enough for a reading of the header.
std::string png_header(unsigned w, unsigned h) {
    auto be32 = [](std::string& s, unsigned v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    };
    std::string ihdr = "IHDR";
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    be32(png, 13);
    png += ihdr;
    be32(png, static_cast<unsigned>(
                  crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()))));
    std::string idat = "IDAT";
    const std::string zeros(1000, '\0');
    std::vector<Bytef> packed(compressBound(zeros.size()));
    uLongf packed_size = packed.size();
    compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
    idat.append(reinterpret_cast<const char*>(packed.data()), packed_size);
    be32(png, static_cast<unsigned>(packed_size));
    png += idat;
    be32(png, static_cast<unsigned>(
                  crc32(0, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uInt>(idat.size()))));
    be32(png, 0);
    png += "IEND";
    be32(png, static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>("IEND"), 4)));
    return png;
}

TEST(ToPng, RefusesWhatIsNoPictureAndPassesOnAPictureTooLarge) {
    const std::string good = png_of(rgba(20, 20, {1, 2, 3, 255}));
    const std::string refused[] = {
        "",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"></svg>",
        "<!doctype html><html><body>Nic</body></html>",
        good.substr(0, good.size() / 2),
        ico_of({}, {}),
    };
    for (const std::string& bytes : refused) {
        try {
            links::to_png(bytes);
            ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
        } catch (const links::LinkError& e) {
            EXPECT_STREQ(e.what(), NOT_A_PICTURE);
        }
    }
    // A decompression bomb is stopped at its header, and not as a picture the
    // user could simply replace: the icon search must not take it for one.
    const std::string bomb = png_header(20000, 20000);
    EXPECT_THROW(links::to_png(bomb), image::TooLarge);
    try {
        links::to_png(bomb);
    } catch (const links::LinkError&) {
        ADD_FAILURE() << "a refused size became a LinkError";
    } catch (const image::TooLarge&) {
    }
}

TEST(DataUrl, WrapsAndUnwrapsPngBytes) {
    EXPECT_EQ(links::data_url(""), "");
    EXPECT_EQ(links::data_url("abc"), "data:image/png;base64,YWJj");

    EXPECT_EQ(links::from_data_url(nullptr), std::nullopt);
    EXPECT_EQ(links::from_data_url(""), std::nullopt);
    EXPECT_EQ(links::from_data_url("data:image/png;base64,"), std::string());
    EXPECT_EQ(links::from_data_url("data:image/png;base64,YW\r\nJj"), "abc");
    for (const char* wrong : {"data:image/jpeg;base64,YWJj", "DATA:IMAGE/PNG;BASE64,YWJj", "YWJj",
                              "data:image/png;base64,YWJ"}) {
        try {
            links::from_data_url(wrong);
            ADD_FAILURE() << wrong;
        } catch (const links::LinkError& e) {
            EXPECT_STREQ(e.what(), "Ikona musí být obrázek PNG.");
        }
    }
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(links::from_data_url(links::data_url(bytes)), bytes);
}

// ---- Icon links of a page ----

TEST(IconCandidates, OrderBySizeThenDocumentThenTheFavicon) {
    const std::string page = "https://shop.cz/katalog/index.html";
    struct Case {
        const char* html;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"(<link rel="icon" sizes="16x16 32x32" href="a.png"><link rel="apple-touch-icon" href="b.png">)",
         {"https://shop.cz/katalog/b.png", "https://shop.cz/katalog/a.png", "https://shop.cz/favicon.ico"}},
        {R"(<link rel=icon href=/one.png><link rel="shortcut icon" href="/two.png"><link rel=icon sizes=16x16 href=/s.png>)",
         {"https://shop.cz/s.png", "https://shop.cz/one.png", "https://shop.cz/two.png",
          "https://shop.cz/favicon.ico"}},
        {R"(<link rel="mask-icon" href="/m.png"><link rel="icon mask-icon" href="/n.png"><link rel="stylesheet" href="/s.css"><link rel="icon"><LINK REL="ICON" HREF="/caps.png">)",
         {"https://shop.cz/caps.png", "https://shop.cz/favicon.ico"}},
        {R"(<link rel="apple-touch-icon" sizes="0x0" href="/zero.png"><link rel="apple-touch-icon" sizes="120x120" href="/120.png"><link rel="apple-touch-icon-precomposed" sizes="any" href="/any.png"><link rel="icon" sizes="192X192" href="/192.png"><link rel="icon" sizes="32x16" href="/32.png"><link rel="icon" sizes="x48 -5x5" href="/none.png">)",
         {"https://shop.cz/192.png", "https://shop.cz/zero.png", "https://shop.cz/any.png",
          "https://shop.cz/120.png", "https://shop.cz/32.png", "https://shop.cz/none.png",
          "https://shop.cz/favicon.ico"}},
        {R"(<link rel=icon href="/favicon.ico"><link rel=icon sizes=64x64 href="/a.png"><link rel=icon sizes=64x64 href="/a.png">)",
         {"https://shop.cz/a.png", "https://shop.cz/favicon.ico"}},
        {R"(<link rel=icon sizes=512x512 href="/big.SVG?v=2"><link rel=icon sizes=256x256 href="/logo.svg#x"><link rel=icon href="data:image/png;base64,AAAA">)",
         {"https://shop.cz/logo.svg#x", "data:image/png;base64,AAAA", "https://shop.cz/favicon.ico"}},
        {R"(<link rel=icon sizes=16x16 href=/small.png><link rel=icon sizes=99999999999999999999999x1 href=/huge.png>)",
         {"https://shop.cz/huge.png", "https://shop.cz/small.png", "https://shop.cz/favicon.ico"}},
        {R"(<!-- <link rel=icon href=/comment.png> --><script>var s = '<link rel=icon href=/script.png>';</script><style>/* <link rel=icon href=/style.png> */</style><link rel=icon href="//cdn.shop.cz/i.png?a=1&amp;b=2">)",
         {"https://cdn.shop.cz/i.png?a=1&b=2", "https://shop.cz/favicon.ico"}},
        {"", {"https://shop.cz/favicon.ico"}},
        {"<p><b>unclosed <i></p></table><link rel=icon href=/after.png>",
         {"https://shop.cz/after.png", "https://shop.cz/favicon.ico"}},
        // SVG left unclosed in a div of closed paragraphs ends at the div's end.
        {"<div><p>a<p>b<p>c<p>d<p>e<p>f<p>g<p>h<svg></div>"
         "<script>var s='<link rel=\"icon\" sizes=\"512x512\" href=\"/favicon-tmava.png\">';</script>",
         {"https://shop.cz/favicon.ico"}},
        {"<table><tr><td><svg><foreignObject></td></tr></table><![CDATA[ x > <link rel=icon href=/a.png> ]]>",
         {"https://shop.cz/a.png", "https://shop.cz/favicon.ico"}},
    };
    for (const Case& c : cases) EXPECT_EQ(links::icon_candidates(page, c.html), c.expected) << c.html;
}

TEST(IconCandidates, AtMostTheFirstFifteenLinksThenTheFavicon) {
    std::vector<std::string> first;
    std::string many = R"(<link rel=icon sizes=8x8 href=/favicon.ico>)";
    for (int i = 0; i < 3000; ++i) {
        const std::string path = "/i" + std::to_string(i) + ".png";
        many += "<link rel=icon sizes=16x16 href=" + path + ">";
        if (first.size() < links::MAX_ICON_CANDIDATES) first.push_back("https://shop.cz" + path);
    }
    auto expected = first;
    expected.push_back("https://shop.cz/favicon.ico");
    EXPECT_EQ(links::icon_candidates("https://shop.cz/", many), expected);
}

// ---- The start tags of a page ----

// The start tags the tokenizer hands on, one text each: the name, then each
// attribute as name=value, or the name alone when written without a value.
std::vector<std::string> start_tags(std::string_view page) {
    std::vector<std::string> tags;
    html::start_tags(page, [&](std::string_view name, const html::Attributes& attributes) {
        std::string tag(name);
        for (const auto& [n, v] : attributes) tag += " " + std::string(n) + (v ? "=" + std::string(*v) : "");
        tags.push_back(tag);
    });
    return tags;
}

TEST(StartTags, ComeOutAsAnHtml5TokenizerReadsThem) {
    using namespace std::string_literals;
    using Tags = std::vector<std::string>;
    // A tag too long for its names to be compared one by one.
    std::string many;
    for (int i = 0; i < 40'000; ++i) many += " a" + std::to_string(i % 20'000);
    const std::string first_names = many.substr(0, many.find(" a0", 1));
    // Spans left open, and the tags of a page with them.
    const auto spans = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "<span>";
        return s;
    };
    const auto tags = [](Tags before, std::size_t spans, const Tags& after) {
        before.insert(before.end(), spans, "span");
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const std::pair<std::string, Tags> cases[] = {
        // Names and attributes.
        {"<LINK REL=Icon HREF='/A.png' sizes=\"16x16\" crossorigin>", {"link rel=Icon href=/A.png sizes=16x16 crossorigin"}},
        {"<link/rel=\"icon\"/href=\"/a.png\"/>", {"link rel=icon href=/a.png"}},
        {"<link/rel=icon/href=/a.png/>", {"link rel=icon/href=/a.png/"}},
        {"<link rel = icon href\n=\n\"/a.png\">", {"link rel=icon href=/a.png"}},
        {"<link rel=icon href=/a.png rel=stylesheet HREF=/b.png>", {"link rel=icon href=/a.png"}},
        {"<link" + many + " rel=icon href=/a.png" + many + " REL=x href=/b.png>",
         {"link" + first_names + " rel=icon href=/a.png"}},
        {"<link =rel=icon href=/q.png\"x'y<z=`>", {"link =rel=icon href=/q.png\"x'y<z=`"}},
        {"<link rel=icon href=\"a\"b=c>", {"link rel=icon href=a b=c"}},
        {"<link rel=icon href=>", {"link rel=icon href="}},
        {"<link rel=icon href=\"/a&amp;b&copy=1&lt;&#x41;&#0;&nbsp\">", {"link rel=icon href=/a&b&copy=1<A\ufffd\u00a0"}},
        {"<li\0nk a\0=b\0c href=\"x\r\ny\rz\">"s, {"li\ufffdnk a\ufffd=b\ufffdc href=x\ny\nz"}},
        // Markup that holds no tags.
        {"<!-- <a> --><!--> <b> <!---> <c> <!-- -- --!> <d>", {"b", "c", "d"}},
        {"<!-- <a> --!x <b> ---> <c>", {"c"}},
        {"<!DOCTYPE html \"<a>\"><b><?xml <c>?><d></ <e>><f></><g><!x <h>><i>", {"b", "d", "f", "g", "i"}},
        {"</div title=\"><a>\"><b>", {"b"}},
        {"<![CDATA[ x > <a> ]]><svg><![CDATA[ x > <b> ]]><c></svg><![CDATA[<d>]]>", {"a", "svg", "c"}},
        // Raw text, its end tag in any case and followed by white space, "/" or ">".
        {"<script>if(a<b)'<c>'</scripts></script x><d>", {"script", "d"}},
        {"<script><!-- <e> </script><f>", {"script", "f"}},
        {"<script><!-- <script> <g> </script> <h> --></script><i>", {"script", "i"}},
        {"<style>a<b>c</style/><title><d></TITLE><textarea><e></textarea\n><f>", {"style", "title", "textarea", "f"}},
        {"<xmp><a></xmp><iframe><b></iframe><noembed><c></noembed><noframes><d></noframes><e>",
         {"xmp", "iframe", "noembed", "noframes", "e"}},
        {"<title/><a></title><script/><b></script><c>", {"title", "script", "c"}},
        {"<noscript><a></noscript><template><b></template>", {"noscript", "a", "template", "b"}},
        {"<plaintext></plaintext><a>", {"plaintext"}},
        // SVG and MathML hold markup where HTML holds raw text.
        {"<svg><style><a></style><title><b></b></title><script><c></script></svg><style><d></style><e>",
         {"svg", "style", "a", "title", "b", "script", "c", "style", "e"}},
        {"<svg><foreignObject><style><a></style></foreignObject><style><b></style></svg>",
         {"svg", "foreignobject", "style", "style", "b"}},
        {"<svg><svg></svg><style><a></style></svg><style><b></style>", {"svg", "svg", "style", "a", "style"}},
        {"<svg><g><p><style><a></style>", {"svg", "g", "p", "style"}},
        {"<svg><font><style><a></style><font size=2><style><b></style>",
         {"svg", "font", "style", "a", "font size=2", "style"}},
        {"<div><svg><path></div><style><a></style>", {"div", "svg", "path", "style"}},
        {"<math><mi><style><a></style></mi><style><b></style><annotation-xml encoding=TEXT/HTML><style><c></style>",
         {"math", "mi", "style", "style", "b", "annotation-xml encoding=TEXT/HTML", "style"}},
        {"<math><annotation-xml><svg><foreignObject><style><a></style></foreignObject></svg></annotation-xml></math>",
         {"math", "annotation-xml", "svg", "foreignobject", "style"}},
        {"<math><svg><foreignObject><style><a></style>", {"math", "svg", "foreignobject", "style", "a"}},
        {"<svg><title></svg><style><a></style>", {"svg", "title", "style"}},
        // It ends at the end tag of an HTML element open around it, at "</p>"
        // and "</br>", and not at an end tag that closes nothing or that of
        // an SVG element of an HTML name.
        {"<a href=/><svg><path></a><style><link rel=icon href=/a.png></style>", {"a href=/", "svg", "path", "style"}},
        {"<label><svg><g></label><style><a></style>", {"label", "svg", "g", "style"}},
        {"<svg><path></p><style><a></style><svg></br><style><b></style>", {"svg", "path", "style", "svg", "style"}},
        {"<svg></div><style><a></style>", {"svg", "style", "a"}},
        {"<body><form><svg></body></form></html><style><a></style>", {"body", "form", "svg", "style", "a"}},
        {"<a><svg><a></a><style><b></style></svg></a><style><c></style>", {"a", "svg", "a", "style", "b", "style"}},
        // However many elements opened in the holder before, where the tree
        // builder has closed them: a p by the next p or a block, an li by the
        // next li, dt and dd by either, a cell by the next cell or row, an a
        // by the next a.
        {"<div><p>1<p>2<p>3<p>4<p>5<p>6<p>7<p>8<svg></div>"
         "<script>var s='<link rel=\"icon\" sizes=\"512x512\" href=\"/favicon-tmava.png\">';</script>",
         {"div", "p", "p", "p", "p", "p", "p", "p", "p", "svg", "script"}},
        {"<ul><li>1<li>2<li>3<li>4<li>5<li>6<li>7<li>8<li><svg></ul><style><a></style>"
         "<dl><dt>1<dd>2<dt>3<dd>4<dt>5<dd>6<dt>7<dd>8<dt><svg></dl><style><b></style>",
         {"ul", "li", "li", "li", "li", "li", "li", "li", "li", "li", "svg", "style",
          "dl", "dt", "dd", "dt", "dd", "dt", "dd", "dt", "dd", "dt", "svg", "style"}},
        {"<table><tr><td>1<td>2<td>3<td>4<tr><td>5<td>6<td>7<td>8<td><svg></table><style><a></style>",
         {"table", "tr", "td", "td", "td", "td", "tr", "td", "td", "td", "td", "td", "svg", "style"}},
        {"<div><a>1<a>2<a>3<a>4<a>5<a>6<a>7<a>8<a><svg></div><style><b></style>",
         {"div", "a", "a", "a", "a", "a", "a", "a", "a", "a", "svg", "style"}},
        // And where they are still open, however many: the holder's end tag
        // closes them and the SVG in them, but not an end tag of one that
        // the holder's closed.
        {"<div>" + spans(9) + "<svg></div>"
         "<script>var s='<link rel=\"icon\" sizes=\"512x512\" href=\"/favicon-tmava.png\">';</script>",
         tags({"div"}, 9, {"svg", "script"})},
        {"<div>" + spans(100) + "<svg></div><style><a></style>", tags({"div"}, 100, {"svg", "style"})},
        {"<section>" + spans(100) + "<div><svg></section><style><a></style>",
         tags({"section"}, 100, {"div", "svg", "style"})},
        {"<div>" + spans(9) + "</div><svg></span><style><a></style>", tags({"div"}, 9, {"svg", "style", "a"})},
        {"<div>" + spans(100) + "</div><svg></span><style><a></style>", tags({"div"}, 100, {"svg", "style", "a"})},
        // A cell between keeps the holder's end tag from its element.
        {"<div><table><tr><td>" + spans(9) + "<svg></div><style><a></style>",
         tags({"div", "table", "tr", "td"}, 9, {"svg", "style", "a"})},
        // At a point that holds nothing an end tag walks on out, and a table's
        // end tags and template's, whose rules look past the point, close
        // the SVG around it; others, and a cell's in a row, do not.
        {"<table><tr><td><svg><foreignObject></td></tr></table><![CDATA[ x > <link rel=icon href=/a.png> ]]>",
         {"table", "tr", "td", "svg", "foreignobject", "link rel=icon href=/a.png"}},
        {"<table><tr><td><svg><desc></tr><![CDATA[ x > <a> ]]>", {"table", "tr", "td", "svg", "desc", "a"}},
        {"<template><svg><foreignObject></template><![CDATA[ x > <a> ]]>", {"template", "svg", "foreignobject", "a"}},
        {"<table><tr><td><svg><foreignObject></th></div><![CDATA[ x > <a> ]]>",
         {"table", "tr", "td", "svg", "foreignobject"}},
        // HTML open in a point keeps the point's end tags from closing it.
        {"<svg><title><b></title><script><c></script></svg><style><d></style>", {"svg", "title", "b", "script", "style"}},
        {"<svg><foreignObject><div></foreignObject><style><a></style>", {"svg", "foreignobject", "div", "style"}},
        // CDATA sections are text wherever the current element is SVG or
        // MathML: at a point too, until an HTML element opens in it.
        {"<svg><desc><![CDATA[ > <a> ]]></desc><foreignObject><![CDATA[ > <b> ]]><div><![CDATA[ > <c> ]]>",
         {"svg", "desc", "foreignobject", "div", "c"}},
        {"<math><mi><![CDATA[ > <a> ]]><b></b><![CDATA[ > <c> ]]><i><![CDATA[ > <d> ]]>", {"math", "mi", "b", "i", "d"}},
        // Straight in mi and the like, mglyph and malignmark are MathML.
        {"<math><mi><mglyph><![CDATA[ > <a> ]]></mglyph><mglyph/><![CDATA[ > <b> ]]><i><mglyph><![CDATA[ > <c> ]]>",
         {"math", "mi", "mglyph", "mglyph", "i", "mglyph", "c"}},
        {"<math><mo><malignmark><![CDATA[ > <a> ]]></malignmark><b><![CDATA[ > <c> ]]>",
         {"math", "mo", "malignmark", "b", "c"}},
        // A tag the page ends inside is no tag.
        {"<a><link rel=icon href=\"/cut.png", {"a"}},
        {"<a><link rel=icon href=/cut.png", {"a"}},
    };
    for (const auto& [page, tags] : cases) EXPECT_EQ(start_tags(page), tags) << page;
}

std::string repeated(std::string_view chunk, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += chunk;
    return s;
}

std::string numbered(std::string_view before, std::string_view after, std::size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) s += std::string(before) + std::to_string(i) + std::string(after);
    return s;
}

// Shapes a page may take, ordinary and built to stall a reader: each is read
// to its end, so the icon link after it is found, and twice the page costs
// about twice the steps.
TEST(IconCandidates, EveryPageShapeIsReadToItsEndInStepWithItsLength) {
    struct Shape {
        const char* name;
        std::function<std::string(std::size_t)> body;
    };
    const Shape shapes[] = {
        {"plain page", [](std::size_t n) { return repeated("<div class=x><a href=/p>text</a> and <b>more</b></div>\n", n); }},
        {"many icon links", [](std::size_t n) { return numbered("<link rel=icon href=/i", ".png>", n); }},
        {"head script of comparisons", [](std::size_t n) { return "<script>" + repeated("if(i<n){i++}", n) + "</script>"; }},
        {"script of escapes", [](std::size_t n) { return "<script>" + repeated("<!--<script>x</script>--></scrip", n) + "</script>"; }},
        {"style of near end tags", [](std::size_t n) { return "<style>" + repeated("</styl</stylex", n) + "</style>"; }},
        {"inline SVG of paths", [](std::size_t n) { return "<svg>" + repeated("<path d='M0 0L1 1'/>", n) + "</svg>"; }},
        {"SVG of CDATA sections", [](std::size_t n) { return "<svg>" + repeated("<![CDATA[a>b]]>", n) + "</svg>"; }},
        {"SVG and HTML points nested", [](std::size_t n) { return repeated("<svg><foreignObject><math><mi>", n); }},
        {"SVG left by HTML tags", [](std::size_t n) { return repeated("<svg><p><math></div>", n); }},
        {"nested elements", [](std::size_t n) { return repeated("<div><span>", n); }},
        {"one tag with many attributes", [](std::size_t n) { return "<div" + numbered(" a", "", n) + ">"; }},
        {"one tag repeating an attribute", [](std::size_t n) { return "<div" + repeated(" a=1", n) + ">"; }},
        {"character references", [](std::size_t n) { return "<div title=\"" + repeated("&aacutexxxxxxxxxxxxxxxxxxxxxxxx&#", n) + "\">"; }},
        {"values dense in references", [](std::size_t n) { return repeated("<a href=\"?q&amp;&lt&zzzzzz&notin;&x\">", n); }},
        // Runs of letters whose every beginning, and the run with its ";", meet
        // long runs of full slots in a table of names hashed.
        {"references of unlucky hashes", [](std::size_t n) { return "<div title=\"" + repeated("&sXhAWn&29o;", n) + "\">"; }},
        {"tags of seventeen attributes", [](std::size_t n) { return repeated("<i a b c d e f g h i j k l m n o p q>", n); }},
        {"end tags that close nothing", [](std::size_t n) { return repeated("<div></x>", n); }},
        {"end tags walking open spans", [](std::size_t n) { return "<body>" + repeated("<span>", 8000 * 6) + repeated("</x>", n); }},
        // Names that the open-element filter puts on ul's bit.
        {"block end tags walking past the remembered",
         [](std::size_t n) {
             return "<body>" + repeated("<q126><q206><q237><q462><q502><q581><q616><q629>"
                                        "<q783><q794><q803><q865><q979><q980><q1009><q1027>", 8000 * 6) +
                    repeated("</ul>", n);
         }},
        {"block end tags closing forgotten elements",
         [](std::size_t n) { return "<section>" + repeated("<div><nav>", 8000 * 5) + repeated("</div>", n); }},
        {"list items over open spans", [](std::size_t n) { return "<ul>" + repeated("<span><span><span><li>", n); }},
        {"table end tags at nested empty points", [](std::size_t n) { return "<table><tr><td>" + repeated("<svg><foreignObject>", 20 * 1000) + repeated("</th>", n); }},
        {"SVG groups with end tags that close nothing", [](std::size_t n) { return "<svg>" + repeated("<g></x>", n); }},
        {"formatting brought back after every block", [](std::size_t n) { return numbered("<div><b id=", "></div>", n); }},
        {"distinct formatting elements", [](std::size_t n) { return numbered("<i id=", ">", n); }},
        {"body tags adding attributes", [](std::size_t n) { return "<body>" + numbered("<body b", ">", n); }},
        {"comments of dashes", [](std::size_t n) { return "<!--" + repeated("--!-x", n) + "-->"; }},
        {"bogus comments and declarations", [](std::size_t n) { return repeated("</ x><!x><?x><!DOCTYPE x>", n); }},
    };
    const std::string early = "<link rel=icon sizes=16x16 href=/early.png>";
    const std::string late = "<link rel=icon sizes=32x32 href=/late.png>";
    const std::vector<std::string> both{"https://shop.cz/late.png", "https://shop.cz/early.png"};
    constexpr std::size_t N = 192 * 1024;
    // Steps a page may cost, whatever its markup.
    constexpr std::uint64_t STEPS_PER_BYTE = 8;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::uint64_t> steps;
        for (const std::size_t n : {N, 2 * N}) {
            const std::string page = early + shape.body(n) + late;
            const html::Reading reading = html::start_tags(page, [](std::string_view, const html::Attributes&) {});
            EXPECT_TRUE(reading.whole);
            EXPECT_LE(reading.steps, STEPS_PER_BYTE * page.size());
            steps.push_back(reading.steps);
            const auto found = links::icon_candidates("https://shop.cz/", page);
            ASSERT_GE(found.size(), both.size());
            EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 2), both);
        }
        EXPECT_LE(steps[1], 21 * steps[0] / 10);
    }
}

TEST(IconCandidates, ReadingStopsAtTheSearchsDeadline) {
    const std::string page = repeated("<div>text</div>", 1 << 20) + "<link rel=icon href=/late.png>";
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(links::icon_candidates("https://shop.cz/", page, now + std::chrono::minutes(1)),
              (std::vector<std::string>{"https://shop.cz/late.png", "https://shop.cz/favicon.ico"}));
    EXPECT_EQ(links::icon_candidates("https://shop.cz/", page, now),
              (std::vector<std::string>{"https://shop.cz/favicon.ico"}));
}

TEST(IconLinks, TheLastOfRepeatedAttributesCounts) {
    links::_IconLinks handler;
    handler.handle_starttag("link", {{"rel", "stylesheet"}, {"rel", "icon"}, {"href", "/a.png"},
                                     {"sizes", std::nullopt}});
    handler.handle_starttag("meta", {{"rel", "icon"}, {"href", "/b.png"}});
    ASSERT_EQ(handler.found.size(), 1u);
    EXPECT_EQ(handler.found[0], (std::pair<std::uint64_t, std::string>{0, "/a.png"}));
}

}  // namespace
}  // namespace temdix
