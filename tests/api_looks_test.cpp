// The look designer: stored looks and their flags, the sample document, the
// preview and test print, and the shop logo.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "app/documents/sample.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using vips::VImage;
using test::ScopedEnv;

// A window whose file dialog returns whatever answer holds and keeps the filters it was shown. An
// empty answer acts as a cancelled dialog; evaluating and saving give nothing.
class OpenDialog : public platform::Window {
public:
    std::vector<fs::path> answer;
    std::vector<platform::FileFilter> filters;
    Json evaluate(const std::string&) override { return nullptr; }
    std::vector<fs::path> open_files(const std::vector<platform::FileFilter>& f, bool) override {
        filters = f;
        return answer;
    }
    std::optional<fs::path> save_file(const std::string&, const std::vector<platform::FileFilter>&) override {
        return std::nullopt;
    }
    void close() override {}
};

class LookDesigner : public test::StoreTest {
protected:
    // The window is attached for the whole test and detached in the destructor, before the members
    // it points at are destroyed.
    LookDesigner() { api._attach_window(&window); }
    ~LookDesigner() override { api._attach_window(nullptr); }

    // An image file of w x h pixels, with a half-transparent alpha when bands is 4.
    fs::path picture(const std::string& name, int w, int h, int bands) {
        // Each band starts black and gets 200 added, so every pixel is 200 in every band. With
        // four bands, the first three are kept and a constant 128 is joined as alpha. The file
        // format follows the name's extension.
        VImage im = (VImage::black(w, h, VImage::option()->set("bands", bands)) +
                     std::vector<double>(bands, 200))
                        .cast(VIPS_FORMAT_UCHAR);
        if (bands == 4) im = im.extract_band(0, VImage::option()->set("n", 3)).bandjoin(128).cast(VIPS_FORMAT_UCHAR);
        im = im.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        const fs::path file = dir.path() / name;
        im.write_to_file(file.c_str());
        return file;
    }
    fs::path logo() { return paths::data_dir() / "logo.png"; }

    // Members are built in declaration order: home and the no-open variable are set before api is
    // constructed. The clock is fixed at 2026-03-10 10:00, the day the sample's dates are counted
    // from.
    ScopedEnv home_{"TEMDIX_HOME", dir.path().c_str()};
    ScopedEnv no_open_{"TEMDIX_NO_OPEN", "1"};
    test::FixedClock clock_{"2026-03-10T10:00:00"};
    OpenDialog window;
    Api api{*db};
};

TEST_F(LookDesigner, StoredLooksAndTheirFlags) {
    Json looks = api.doc_styles();
    // Defaults differ by kind: delivery starts with the same-look flag on, invoice with it off.
    for (auto kind : {"invoice", "delivery", "quote"}) EXPECT_EQ(looks[kind]["style"], pdfdoc::DEFAULT_STYLE);
    EXPECT_EQ(looks["invoice"]["same"], false);
    EXPECT_EQ(looks["delivery"]["same"], true);
    EXPECT_EQ(looks["logo"], false);
    EXPECT_EQ(looks["defaults"], pdfdoc::DEFAULT_STYLE);

    // Saving with the flag on writes no doc_same row for that kind. The look keeps keys it does
    // not know, such as "mine".
    EXPECT_TRUE(api.save_doc_style("invoice", {{"footer_text", "Děkujeme, přijeďte zas"}, {"mine", 1}}, true));
    EXPECT_TRUE(db->q("SELECT key FROM settings WHERE key = 'doc_same_invoice'").empty());
    EXPECT_NE(db->get_setting("doc_style_invoice").find("Děkujeme"), std::string::npos);
    // An empty object is stored as the whole default look, and a false flag as "0".
    EXPECT_TRUE(api.save_doc_style("quote", Json::object(), false));
    EXPECT_EQ(db->get_setting("doc_style_quote"), stored_json(pdfdoc::DEFAULT_STYLE));
    EXPECT_EQ(db->get_setting("doc_same_quote"), "0");
    // An unknown kind is refused with false and leaves no setting behind, as checked below.
    EXPECT_FALSE(api.save_doc_style("bill", Json::object(), false));
    // An empty stored flag reads back as false.
    db->set_setting("doc_same_delivery", "");

    looks = api.doc_styles();
    EXPECT_EQ(looks["invoice"]["style"]["footer_text"], "Děkujeme, přijeďte zas");
    EXPECT_EQ(looks["invoice"]["style"]["mine"], 1);
    EXPECT_EQ(looks["quote"]["same"], false);
    EXPECT_EQ(looks["delivery"]["same"], false);
    EXPECT_TRUE(db->q("SELECT key FROM settings WHERE key LIKE '%bill%'").empty());
}

// Two saves of one kind's look at the same moment: what is stored, and what
// the designer reads back, is one of the two whole, never the look of one
// with the "same look" flag of the other.
TEST_F(LookDesigner, TwoSavesAtOnceStoreOneLookWhole) {
    const Json mine{{"footer_text", "Moje"}}, theirs{{"footer_text", "Jejich"}};
    // Two hundred rounds make it likely that the two saves overlap at least once. test::at_once
    // runs both lambdas together and puts their results in a and b.
    for (int round = 0; round < 200; ++round) {
        Json a, b;
        test::at_once([&] { return Json(api.save_doc_style("delivery", mine, true)); },
                      [&] { return Json(api.save_doc_style("delivery", theirs, false)); }, a, b);
        ASSERT_EQ(a, true);
        ASSERT_EQ(b, true);
        const Json look = api.doc_styles()["delivery"];
        const Json footer = look["style"]["footer_text"];
        // The look and its flag must come from the same save.
        EXPECT_TRUE((footer == "Moje" && look["same"] == true) || (footer == "Jejich" && look["same"] == false))
            << round << ": " << footer << " " << look["same"];
    }
}

TEST_F(LookDesigner, ADamagedLookOpensAsTheDefaults) {
    test::LogCapture log;
    // Three kinds of damage: text that is not JSON, an array instead of an object, and an object
    // whose colour is not valid. Each opens as the defaults and logs one warning, hence three.
    db->set_setting("doc_style_delivery", "{nope");
    db->set_setting("doc_style_quote", "[1, 2]");
    db->set_setting("doc_style_invoice", R"({"ink": "red"})");
    const Json looks = api.doc_styles();
    for (auto kind : {"invoice", "delivery", "quote"}) EXPECT_EQ(looks[kind]["style"], pdfdoc::DEFAULT_STYLE);
    EXPECT_EQ(log.warnings().size(), 3u);
}

// Each bad look must be refused with the same message by saving, preview and test print alike.
TEST_F(LookDesigner, ALookThatCannotRenderIsNeverStored) {
    struct Case {
        Json style;
        std::string error;
    } cases[] = {
        {{{"accent", nullptr}}, "Barva ve vzhledu dokladu není vyplněná."},
        {{{"ink", "red"}}, "Barva „red“ ve vzhledu dokladu není platná."},
        {{{"ink", "#123"}}, "Barva „#123“ ve vzhledu dokladu není platná."},
        {{{"ink", 123}}, "Barva „123“ ve vzhledu dokladu není platná."},
        {{{"ink", std::string(5000, 'x')}}, "Barva „" + std::string(40, 'x') + "…“ ve vzhledu dokladu není platná."},
        {{{"show", "x"}}, "Vzhled dokladu musí být objekt."},
    };
    // Returns the ValueError's message, or "no refusal" when f returns normally. Any other
    // exception leaves the lambda and fails the test.
    auto refusal = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const ValueError& e) {
            return e.what();
        }
        return "no refusal";
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { api.save_doc_style("quote", c.style, false); }), c.error) << c.style;
        EXPECT_EQ(refusal([&] { api.style_preview("quote", c.style); }), c.error) << c.style;
        EXPECT_EQ(refusal([&] { api.print_sample("quote", c.style); }), c.error) << c.style;
    }
    // No doc_ row at all shows that a refused save wrote neither the look nor its flag. A
    // six-digit colour is then accepted.
    EXPECT_TRUE(db->q("SELECT key FROM settings WHERE key LIKE 'doc_%'").empty());
    EXPECT_TRUE(api.save_doc_style("quote", {{"ink", "#aa3300"}}, false));
}

TEST_F(LookDesigner, TheSampleDocument) {
    db->set_setting("due_days", "30");
    db->set_setting("billing_label_delivery", "Předáváme");
    const Json quote = documents::sample_document(*db, "quote");
    // Quote and invoice share the sequence part 0147 and the fixed clock's year, differing only by
    // prefix.
    EXPECT_EQ(quote["number"], "CN 2026/0147");
    // Fourteen days after 2026-03-10, even with due_days set to 30.
    EXPECT_EQ(quote["due_date"], "2026-03-24");
    EXPECT_EQ(quote["snapshot"]["supplier"]["bank_account"], "");
    // A kind's billing_label setting is used when present, as the delivery case shows; the quote
    // falls back to its own label.
    EXPECT_EQ(quote["billing_label"], "Nabízíme Vám");
    EXPECT_EQ(documents::sample_document(*db, "delivery")["billing_label"], "Předáváme");
    EXPECT_EQ(quote["totals"]["total"], 876500);

    db->set_setting("vat_payer", "1");
    db->set_setting("bank_accounts", R"([{"name": "KB", "number": "19-123/0100"}])");
    const Json invoice = documents::sample_document(*db, "invoice");
    EXPECT_EQ(invoice["number"], "F 2026/0147");
    // With vat_payer on, VAT is 21 % of the 876500 net: 876500 × 0.21 = 184065, and 876500 +
    // 184065 = 1060565.
    EXPECT_EQ(invoice["totals"]["vat"], 184065);
    EXPECT_EQ(invoice["totals"]["total"], 1060565);
    // The first stored account's number becomes the supplier's account; the list itself is not
    // copied into the snapshot.
    EXPECT_EQ(invoice["snapshot"]["supplier"]["bank_account"], "19-123/0100");
    EXPECT_FALSE(invoice["snapshot"]["supplier"].contains("accounts"));
    EXPECT_ANY_THROW(documents::sample_document(*db, "bill"));
}

TEST_F(LookDesigner, PreviewAndTestPrint) {
    const std::string png = api.style_preview("delivery", {{"accent", "#aa3300"}});
    // rfind from position 0 can only match at the start, so this checks the data URL's prefix.
    EXPECT_EQ(png.rfind("data:image/png;base64,", 0), 0u);
    EXPECT_TRUE(fs::exists(paths::data_dir() / "vzhled-nahled-delivery.pdf"));

    // A null look prints with the stored one, and the file name is built from the kind.
    const fs::path test_print = api.print_sample("quote", nullptr);
    EXPECT_EQ(test_print, paths::data_dir() / "zkusebni-doklad-quote.pdf");
    // pdftotext turns the PDF into text so the sample's number can be found in it.
    EXPECT_NE(test::run_program({"pdftotext", test_print.string(), "-"}).find("CN 2026/0147"),
              std::string::npos);
    // A kind outside the three never becomes a file name.
    EXPECT_ANY_THROW(api.print_sample("../x", nullptr));
    EXPECT_ANY_THROW(api.style_preview("../x", nullptr));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "zkusebni-doklad-../x.pdf"));
}

// A test print into a data folder on a full or read-only disk is refused in
// the disk's own words, as any other write there is. Each disk in a process
// of its own, whose mounts no other process sees.
TEST_F(LookDesigner, ATestPrintOnAFullOrReadOnlyDiskSaysSo) {
    // Each disk runs in a test::Child, so the mounts stay in that process. When the child cannot
    // have mounts of its own, or a mount fails, it answers "skip" and the case is reported rather
    // than failed.
    const fs::path data = paths::data_dir();
    const struct {
        const char* disk;
        std::function<bool()> mount;
        std::string sentence;
    } disks[] = {
        {"full",
         [&] {
             // A 1 MB tmpfs laid over the data folder and then filled leaves no space for the
             // print.
             if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
             test::fill_disk(data);
             return true;
         },
         "Na disku došlo volné místo, a tak na něj nelze nic uložit. Uvolněte na něm místo a zkuste to znovu."},
        {"read-only",
         [&] {
             // On Linux the read-only flag is ignored when a bind mount is first made. The folder
             // is therefore bound onto itself first and then remounted read-only.
             return mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         "Na disk nelze zapisovat: je jen pro čtení, nebo k tomu program nemá oprávnění. Nic se neuložilo."},
    };
    for (const auto& d : disks) {
        test::Child child([&] {
            if (!test::own_mounts() || !d.mount()) return std::string("skip");
            try {
                api.print_sample("quote", nullptr);
                return std::string("printed");
            } catch (const ValueError& e) {
                return std::string(e.what());
            }
        });
        const std::string result = child.result();
        if (result == "skip") {
            std::cout << "not tried here (no mount of its own): " << d.disk << "\n";
            continue;
        }
        EXPECT_EQ(result, d.sentence) << d.disk;
    }
}

TEST_F(LookDesigner, TheLogo) {
    // With window.answer empty, the dialog acts as cancelled, and the filters passed to it are
    // kept for the checks below.
    EXPECT_EQ(api.pick_logo(), (Json{{"ok", false}}));  // cancelled
    ASSERT_EQ(window.filters.size(), 1u);
    EXPECT_EQ(window.filters[0].name, "Obrázky");

    struct Case {
        fs::path file;
        int width, height, alpha_at_corner;
    } cases[] = {{picture("wide.png", 2400, 800, 3), 1200, 400, 255},
                 {picture("small.jpg", 800, 600, 3), 800, 600, 255},
                 {picture("clear.png", 300, 200, 4), 300, 200, 128}};
    for (const auto& c : cases) {
        window.answer = {c.file};
        EXPECT_EQ(api.pick_logo(), (Json{{"ok", true}}));
        const VImage stored = VImage::new_from_file(logo().c_str());
        EXPECT_EQ(stored.width(), c.width) << c.file;
        EXPECT_EQ(stored.height(), c.height) << c.file;
        ASSERT_EQ(stored.bands(), 4) << c.file;
        EXPECT_EQ(static_cast<int>(stored.getpoint(0, 0)[3]), c.alpha_at_corner) << c.file;
    }
    EXPECT_EQ(api.doc_styles()["logo"], true);

    // A refused file must leave the stored logo as it was: the same size, and still the 300-pixel
    // clear.png.
    const auto before = fs::file_size(logo());
    std::ofstream(dir.path() / "note.png") << "no picture at all";
    window.answer = {dir.path() / "note.png"};
    EXPECT_ANY_THROW(api.pick_logo());
    EXPECT_EQ(fs::file_size(logo()), before);
    EXPECT_EQ(VImage::new_from_file(logo().c_str()).width(), 300);
    // What a chosen name may lead to besides a picture file is refused at
    // once, and a file beyond the logo's size unread.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero.png");
    // 8 << 20 is 8388608 bytes, and | 1 makes the file one byte larger than that.
    fs::resize_file(picture("huge.png", 30, 20, 3), std::size_t(8) << 20 | 1);
    const std::pair<const char*, const char*> refused[] = {
        {"fifo.png", "Soubor „fifo.png“ nelze přečíst."},
        {"zero.png", "Soubor „zero.png“ nelze přečíst."},
        {"huge.png", "Soubor „huge.png“ je moc velký (víc než 8 MB)."}};
    for (const auto& [name, message] : refused) {
        window.answer = {dir.path() / name};
        try {
            api.pick_logo();
            ADD_FAILURE() << name << " was taken";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_EQ(fs::file_size(logo()), before);

    // Removing a logo that is already gone also answers true.
    EXPECT_TRUE(api.remove_logo());
    EXPECT_TRUE(api.remove_logo());
    EXPECT_EQ(api.doc_styles()["logo"], false);
    // With no window attached, picking answers as if the dialog had been cancelled.
    api._attach_window(nullptr);
    EXPECT_EQ(api.pick_logo(), (Json{{"ok", false}}));
}

TEST_F(LookDesigner, ALogoThatCannotBeReadIsNamedInThePreview) {
    // Documents go out without such a logo; the designer is where it is mended.
    std::ofstream(logo(), std::ios::binary) << "no picture at all";
    try {
        api.style_preview("invoice", nullptr);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Logo se nepodařilo přečíst. Vyberte ho prosím znovu.");
    }
}

}  // namespace
}  // namespace temdix
