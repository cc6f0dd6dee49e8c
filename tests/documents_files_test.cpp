// A stored document's file, preview, history and look.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/core/codec.hpp"
#include "app/core/files.hpp"
#include "app/documents/documents.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/shell/api.hpp"
#include "held_drawings.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;

// A Window whose save_file records the proposed name and returns answer, which is empty by
// default, so the dialog acts as cancelled; the other overrides do nothing.
class SaveDialog : public platform::Window {
public:
    std::optional<fs::path> answer;
    std::string proposed;
    Json evaluate(const std::string&) override { return nullptr; }
    std::vector<fs::path> open_files(const std::vector<platform::FileFilter>&, bool) override { return {}; }
    std::optional<fs::path> save_file(const std::string& name, const std::vector<platform::FileFilter>&) override {
        proposed = name;
        return answer;
    }
    void close() override {}
};

// Points TEMDIX_HOME at the scratch folder for each test, so rendered files land there, then
// restores the earlier value, or removes the variable when there was none.
class DocumentFiles : public test::StoreTest {
protected:
    DocumentFiles() {
        if (const char* h = std::getenv("TEMDIX_HOME")) saved_home_ = h;
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
    }
    ~DocumentFiles() override {
        if (saved_home_) setenv("TEMDIX_HOME", saved_home_->c_str(), 1);
        else unsetenv("TEMDIX_HOME");
    }
    // Builds a valid invoice row, lets change overwrite any of its keys, and saves it with one
    // 90500 haléř item at 21 % VAT; it returns the new document's id.
    std::int64_t store(const std::string& number, Json change = Json::object()) {
        Json snapshot{{"supplier", {{"company_name", "Dílna"}, {"bank_account", "12-345/0100"}}},
                      {"customer", {{"name", "Jan"}}},
                      {"vehicle", nullptr},
                      {"vat_payer", true}};
        Json h{{"doc_type", "invoice"}, {"number", number},     {"customer_id", nullptr},
               {"car_id", nullptr},     {"snapshot", snapshot.dump()}, {"issue_date", "2026-03-02"},
               {"due_date", "2026-03-16"}, {"tax_date", "2026-03-02"}, {"payment_method", "prevod"},
               {"currency", "CZK"},     {"billing_text", ""},   {"mileage", nullptr},
               {"note", ""},            {"paid_date", nullptr}, {"total", 0},
               {"party_search", "jan"}, {"rate", ""}};
        for (const auto& [k, v] : change.items()) h[k] = v;
        Json items = Json::array({{{"description", "Olej"}, {"quantity", 1}, {"unit", "ks"}, {"unit_price", 90500}, {"vat_rate", 21}}});
        return db->save_document(h, items);
    }
    // Returns the message of a ValueError thrown by f, or an empty string when nothing is thrown;
    // any other exception passes through.
    std::string refusal(const std::function<void()>& f) {
        try {
            f();
        } catch (const ValueError& e) {
            return e.what();
        }
        return "";
    }
    std::optional<std::string> saved_home_;
};

// Per the cases: runs of spaces, dots, slashes and underscores become one underscore, hyphens
// stay, and underscores at either end are trimmed, so "/_/" gives an empty stem.
TEST(DocumentStem, NumbersBecomeFileNames) {
    struct Case {
        std::string number, stem;
    } cases[] = {{"F 2026/0148", "F_2026_0148"}, {"DL-2026/7", "DL-2026_7"}, {"Č. 5/2026", "Č_5_2026"},
                 {"_X_", "X"},                   {"/_/", ""},               {"F_2026_0148", "F_2026_0148"}};
    for (const auto& c : cases) EXPECT_EQ(documents::file_stem(c.number), c.stem) << c.number;
}

TEST_F(DocumentFiles, RenderPlacesTheFileByYearAndRefusesBadRecords) {
    const auto id = store("F 2026/0148");
    const fs::path file = documents::render(*db, id);
    // The year folder comes from the issue date 2026-03-02.
    EXPECT_EQ(file, dir.path() / "dokumenty" / "Doklady" / "2026" / "F_2026_0148.pdf");
    EXPECT_TRUE(fs::is_regular_file(file));
    // The first render's bytes, kept to show that a refused render leaves the file as it was.
    const std::string old = [&] { std::ifstream in(file, std::ios::binary); return std::string(std::istreambuf_iterator<char>(in), {}); }();

    struct Case {
        Json change;
        std::string error;
    } cases[] = {
        {{{"snapshot", "{nope"}}, "Doklad F 2026/0148 má poškozená uložená data."},
        {{{"snapshot", R"({"supplier": {}})"}}, "Doklad F 2026/0148 má poškozená uložená data."},
        {{{"paid_date", "včera"}}, "Doklad F 2026/0148 nemá platné datum."},
        {{{"payment_method", "bitcoin"}}, "Doklad F 2026/0148 má neznámý způsob platby „bitcoin“."},
    };
    // Each case spoils one field, expects a refusal naming the number and the file unchanged, then
    // restores valid values so the next case fails only on its own field.
    for (const auto& c : cases) {
        db->document_update(id, c.change);
        EXPECT_EQ(refusal([&] { documents::render(*db, id); }), c.error) << c.change;
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
        db->document_update(id, {{"snapshot", R"({"supplier": {}, "customer": {}, "vat_payer": true})"},
                                 {"paid_date", nullptr}, {"payment_method", "prevod"}});
    }
    EXPECT_EQ(refusal([&] { documents::render(*db, 999); }), "Doklad už neexistuje.");
    // An issue date that is not a date makes no folder of its first characters.
    const auto bad = store("F 1", {{"issue_date", "../zz"}});
    EXPECT_EQ(refusal([&] { documents::render(*db, bad); }), "Doklad F 1 nemá platné datum.");
    EXPECT_FALSE(fs::exists(dir.path() / "dokumenty" / "Doklady" / ".."/ "z"));
    // The Doklady folder holds only the 2026 folder made by the first render.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "dokumenty" / "Doklady"), {}), 1);
}

// Each broken look is stored as the invoice style; the save still succeeds with exactly one logged
// warning and no warning in the answer, and every later action on the document still works.
TEST_F(DocumentFiles, ABrokenStoredLookRendersAsTheDefaults) {
    // Looks an old or restored store may hold, which no save lets through.
    Api api(*db);
    test::ScopedEnv no_open("TEMDIX_NO_OPEN", "1");
    const Json cid = db->save_customer({{"kind", "person"}, {"name", "Jan Dvořák"}, {"phone", ""}, {"email", "jan@example.cz"},
                                        {"street", ""}, {"city", ""}, {"zip", ""}, {"ico", ""}, {"dic", ""}, {"note", ""}});
    int n = 0;
    for (const char* look : {"{broken", "[1, 2]", R"({"ink": "red"})", R"({"accent": null})", R"({"show": 5})"}) {
        SCOPED_TRACE(look);
        db->set_setting("doc_style_invoice", look);
        test::LogCapture log;
        // The counter keeps the numbers distinct: F 2026/101, F 2026/102, and so on.
        const std::string number = "F 2026/10" + std::to_string(++n);
        const Json saved = api.save_document(
            {{"type", "invoice"}, {"number", number}, {"customer_id", cid}, {"issue", "2. 3. 2026"},
             {"items", Json::array({{{"description", "Olej"}, {"quantity", "1"}, {"price", "905"}}})}},
            nullptr);
        ASSERT_EQ(saved["ok"], true) << saved;
        EXPECT_FALSE(saved.contains("warning")) << saved;
        EXPECT_EQ(log.warnings().size(), 1u);
        const auto id = saved["id"].get<std::int64_t>();
        const fs::path file = dir.path() / "dokumenty" / "Doklady" / "2026" / (documents::file_stem(number) + ".pdf");
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(api.mark_paid(id, true));
        EXPECT_TRUE(api.mark_paid(id, false));
        EXPECT_EQ(api.print_document(id), file.string());
        EXPECT_EQ(api.mail_draft(id)["file"], file.filename().string());
        EXPECT_TRUE(api.cancel_document(id, true));
        std::string text = test::run_program({"pdftotext", "-raw", file.string(), "-"});
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });  // the word runs slanted
        EXPECT_NE(text.find("STORNO"), std::string::npos) << text;
    }
}

// A plain file placed where the documents folder should be leaves the PDF unmade, with an error
// logged; placed where the year folder should be, it gives a message naming the path and logs no
// error.
TEST_F(DocumentFiles, AFileThatCannotBeMadeLeavesTheDocumentSavedWithACzechWarning) {
    // A plain file stands where a folder of the document's path goes.
    const fs::path documents = dir.path() / "dokumenty";
    const fs::path year = documents / "Doklady" / "2026";
    struct Case {
        fs::path blocked;
        std::string warning;
        bool logged;
    } cases[] = {
        {documents, "Doklad je uložen, ale nepodařilo se ho dokončit: PDF se nepodařilo vytvořit.", true},
        {year, "Doklad je uložen, ale nepodařilo se ho dokončit: PDF se nepodařilo uložit do " + year.string() + ".",
         false},
    };
    Api api(*db);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        // Each case starts from no documents folder, then makes the blocking file's parent and the
        // file itself.
        fs::remove_all(documents);
        fs::create_directories(c.blocked.parent_path());
        std::ofstream(c.blocked) << "x";
        test::LogCapture log;
        const std::string number = "F 2026/20" + std::to_string(++n);
        const Json saved = api.save_document(
            {{"type", "invoice"}, {"number", number}, {"party", {{"name", "Jan"}}}, {"issue", "2. 3. 2026"},
             {"items", Json::array({{{"description", "Olej"}, {"quantity", "1"}, {"price", "905"}}})}},
            nullptr);
        ASSERT_EQ(saved["ok"], true) << saved;
        // The document row exists even though its file could not be made.
        EXPECT_FALSE(db->document(saved["id"].get<std::int64_t>()).is_null());
        EXPECT_EQ(saved["warning"], c.warning);
        // The library's own words go to the log, on the line after this one.
        std::vector<std::string> logged;
        if (c.logged) logged.push_back("PDF dokladu " + number + " se nepodařilo vytvořit");
        EXPECT_EQ(log.errors(), logged);
    }
}

// What killed writes left in a document's folder goes with the next render
// there; a write another program still has going stays, and so does a file
// that is no temporary of a write.
TEST_F(DocumentFiles, ARenderRemovesLeftoversOfKilledWrites) {
    const auto id = store("F 2026/0004");
    const fs::path folder = documents::render(*db, id).parent_path();
    // Opens a pending write of the document's own PDF; its temporary file exists while the object
    // lives and must survive the sweep.
    const files::PendingFile running(folder / "F_2026_0004.pdf");
    struct Case {
        std::string name;
        bool stays;
    } cases[] = {
        {".F_2026_0004.pdf.0123456789abcdef.part", false},  // a killed write of this file
        {".F_2026_0005.pdf.fedcba9876543210.part", false},  // of another document's
        {running.path().filename().string(), true},
        {".poznamky", true},
    };
    // Leftovers are made only where no file exists yet, so the pending write's own file is left as
    // it is.
    for (const auto& c : cases)
        if (!fs::exists(folder / c.name)) std::ofstream(folder / c.name) << "%PDF-";
    documents::render(*db, id);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;
}

// The detail draws the file again exactly when it does not show the stored
// document: missing, left behind by a change (in the same second too) or
// written by something else. Drawn once, it stays.
TEST_F(DocumentFiles, TheDetailRedrawsAFileThatIsNotOfTheStoredState) {
    // Counts each drawing through the hook; the hook is cleared at the end so later tests are not
    // counted.
    Api api(*db);
    int drawings = 0;
    documents::on_drawing([&](std::int64_t) { ++drawings; });
    struct Case {
        std::string name;
        std::function<void(std::int64_t did, const fs::path& file)> after_drawing;
        bool redrawn;
    };
    // After one render, each case changes something; the detail must redraw only when the file no
    // longer matches the stored document. A history entry does not count as a change, while a file
    // time one hour later does.
    const std::vector<Case> cases{
        {"drawn from its state", [](std::int64_t, const fs::path&) {}, false},
        {"a history entry alone", [&](std::int64_t did, const fs::path&) { documents::add_history(*db, did, "Otevřeno k tisku"); }, false},
        {"missing", [](std::int64_t, const fs::path& file) { fs::remove(file); }, true},
        {"cancelled, not drawn", [&](std::int64_t did, const fs::path&) { db->document_update(did, {{"cancelled", 1}}); }, true},
        {"saved, not drawn", [&](std::int64_t did, const fs::path&) { db->save_document(db->document(did), db->document(did)["items"], did); }, true},
        {"written over", [](std::int64_t, const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1)); }, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case gets its own document, numbered F 2026/0 to F 2026/5.
        const auto did = store("F 2026/" + std::to_string(i));
        const fs::path file = documents::render(*db, did);
        c.after_drawing(did, file);
        drawings = 0;
        ASSERT_FALSE(api.document(did).is_null());
        EXPECT_EQ(drawings, c.redrawn ? 1 : 0);
        // After the detail, the file matches the stored state in every case, and a second look
        // draws nothing.
        EXPECT_TRUE(documents::file_is_current(db->document(did), file));
        drawings = 0;
        api.document(did);
        EXPECT_EQ(drawings, 0);
    }
    documents::on_drawing(nullptr);
}

// A second render of a document while its first is drawn waits for its turn
// without holding the store: a small call meanwhile ends at once, the file
// follows the last state, and no turn is kept afterwards.
TEST_F(DocumentFiles, ASecondRenderOfOneDocumentKeepsNoOtherCallWaiting) {
    Api api(*db);
    const auto did = store("F 2026/0148");
    // Keeps drawings held until reset, so the cancel's render stays in its drawing.
    std::optional<test::HeldDrawings> held(std::in_place);
    std::thread cancel([&] { EXPECT_EQ(api.answer("cancel_document", Json::array({did})).json(), true); });
    // Waits until the cancel holds turn 1, then until the mark-paid render queues as turn 2.
    ASSERT_TRUE(test::eventually([&] { return documents::render_turns()[did] == 1; }));
    std::thread paid([&] { EXPECT_EQ(api.answer("mark_paid", Json::array({did})).json(), true); });
    ASSERT_TRUE(test::eventually([&] { return documents::render_turns()[did] == 2; }));

    // A call that renders nothing must return within 60 seconds while both renders are still
    // pending, showing the waiting render does not hold the store.
    auto small = std::async(std::launch::async, [&] { return api.answer("radio_state", Json::array()).json(); });
    EXPECT_EQ(small.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(documents::render_turns()[did], 2) << "the first render is still held in its drawing";
    // Releasing the held drawing lets both renders finish in turn; the turns map is empty
    // afterwards and the file matches the final, cancelled and paid, state.
    held.reset();
    cancel.join();
    paid.join();
    EXPECT_EQ(small.get()["volume"], 60);
    EXPECT_TRUE(documents::render_turns().empty());
    const Json doc = db->document(did);
    EXPECT_TRUE(documents::file_is_current(doc, documents::pdf_path(doc)));
}

TEST_F(DocumentFiles, HistoryAppendsAllKeepTheirEntries) {
    const auto id = store("F 2026/0001");
    // An empty history string is taken as an empty list, so the first append yields a one-entry
    // array stamped by the fixed clock.
    db->document_update(id, {{"history", ""}});
    test::FixedClock at("2026-03-02T14:05:09");
    documents::add_history(*db, id, "Vystaveno");
    EXPECT_EQ(db->document(id)["history"], R"([{"at": "2026-03-02T14:05:09", "text": "Vystaveno"}])");
    std::vector<std::thread> threads;
    // 8 threads × 25 appends, plus the first entry, gives 201 entries, so no append is lost to a
    // concurrent one.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) documents::add_history(*db, id, "Otevřeno k tisku");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Json::parse(db->document(id)["history"].get<std::string>()).size(), 201u);
    // A history that is a JSON object rather than an array is refused as corrupt.
    db->document_update(id, {{"history", "{}"}});
    EXPECT_EQ(refusal([&] { documents::add_history(*db, id, "x"); }), "Historie dokladu F 2026/0001 je poškozená.");
    EXPECT_EQ(refusal([&] { documents::add_history(*db, 999, "x"); }), "Doklad už neexistuje.");
}

TEST_F(DocumentFiles, StyleOfAKindAndDefaultDue) {
    // While doc_same_quote is unset, a quote takes the invoice style (moderni) even though it has
    // a style of its own, and an unknown kind does the same. A "0" switches the kind to its own
    // style, and a delivery note with no style of its own gets DEFAULT_STYLE.
    db->set_setting("doc_style_invoice", R"({"template": "moderni"})");
    db->set_setting("doc_style_quote", R"({"template": "usporna"})");
    EXPECT_EQ(documents::get_style(*db, "quote")["template"], "moderni");
    EXPECT_EQ(documents::get_style(*db, "nonsense")["template"], "moderni");
    db->set_setting("doc_same_quote", "0");
    EXPECT_EQ(documents::get_style(*db, "quote")["template"], "usporna");
    db->set_setting("doc_same_delivery", "");
    EXPECT_EQ(documents::get_style(*db, "delivery"), pdfdoc::DEFAULT_STYLE);
    // The stored invoice style names no ink, yet the result carries one.
    db->set_setting("doc_same_invoice", "0");
    EXPECT_EQ(documents::get_style(*db, "invoice")["ink"], "#1B1E4A");

    using namespace std::chrono;
    // The due date is the issue date plus due_days: an unset or empty setting gives 14 days (20
    // Dec gives 3 Jan), " 21 " is trimmed to 21 (10 Jan), and -5 goes back to 15 Dec.
    const year_month_day issue{year{2026}, December, day{20}};
    struct Case {
        std::optional<std::string> setting;
        year_month_day due;
    } cases[] = {{std::nullopt, year_month_day{year{2027}, January, day{3}}},
                 {"", year_month_day{year{2027}, January, day{3}}},
                 {"0", issue},
                 {" 21 ", year_month_day{year{2027}, January, day{10}}},
                 {"-5", year_month_day{year{2026}, December, day{15}}}};
    for (const auto& c : cases) {
        // A case without a setting writes nothing, so the first case relies on the key being
        // absent from the fresh store.
        if (c.setting) db->set_setting("due_days", *c.setting);
        EXPECT_EQ(documents::due_default(*db, issue), c.due) << c.setting.value_or("unset");
    }
    // A fraction, letters or inner spaces are refused, not rounded or read in part.
    for (const char* bad : {"14.5", "abc", "1 4"}) {
        db->set_setting("due_days", bad);
        EXPECT_EQ(refusal([&] { documents::due_default(*db, issue); }), "Splatnost v nastavení musí být celý počet dní.");
    }
}

TEST_F(DocumentFiles, PreviewIsAnOpaquePngInThePageProportion) {
    const fs::path file = documents::render(*db, store("F 2026/0002"));
    // The preview comes as a PNG data URL; its 22-character prefix is cut off before decoding.
    const std::string url = documents::preview_png(file);
    ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    const fs::path png = dir.path() / "preview.png";
    std::ofstream(png, std::ios::binary) << codec::base64_lenient(url.substr(22));
    const std::string info = test::run_program({"file", png.string()});
    // 900 × 1273 keeps the page's √2 proportion, and RGB with no alpha channel means the image is
    // opaque.
    EXPECT_NE(info.find("900 x 1273, 8-bit/color RGB,"), std::string::npos) << info;
}

TEST_F(DocumentFiles, SaveACopyWhereTheDialogPoints) {
    Api api(*db);
    const auto id = store("F 2026/0003");
    // With no window attached, the PDF is rendered in its folder anyway and null is returned.
    EXPECT_EQ(api.save_document_pdf(id), nullptr);  // no window yet: rendered all the same
    EXPECT_TRUE(fs::exists(dir.path() / "dokumenty" / "Doklady" / "2026" / "F_2026_0003.pdf"));
    SaveDialog window;
    api._attach_window(&window);
    // The empty answer acts as a cancel; the dialog was offered the stem plus .pdf, and no history
    // entry was written.
    EXPECT_EQ(api.save_document_pdf(id), nullptr);  // cancelled
    EXPECT_EQ(window.proposed, "F_2026_0003.pdf");
    EXPECT_EQ(db->document(id)["history"], "[]");
    window.answer = dir.path() / "kopie.pdf";
    EXPECT_EQ(api.save_document_pdf(id), (dir.path() / "kopie.pdf").string());
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "kopie.pdf"));
    EXPECT_NE(db->document(id)["history"].get<std::string>().find("Uloženo jako PDF"), std::string::npos);
    // Saving over the document's own file or into a missing folder is refused with the path, and
    // adds no history entry beyond the single successful save.
    for (const fs::path& bad : {dir.path() / "dokumenty" / "Doklady" / "2026" / "F_2026_0003.pdf",
                                dir.path() / "none" / "kopie.pdf"}) {
        window.answer = bad;
        EXPECT_EQ(refusal([&] { api.save_document_pdf(id); }), "PDF se nepodařilo uložit do " + bad.string() + ".");
    }
    EXPECT_EQ(Json::parse(db->document(id)["history"].get<std::string>()).size(), 1u);
}

}  // namespace
}  // namespace temdix
