/*
 * Exercises the mail part of Api by calling its methods by name with JSON arguments, as the page
 * does, on a store whose home folder is the test's temporary folder. The settings tests cover what
 * is answered with nothing stored, how a preset fills the server fields left empty, which
 * addresses are refused, and how the password is sealed, kept, forgotten or found damaged.
 * ApiMailDocumentTest adds a helper that writes a document straight into the store. Its tests
 * cover the drafted message per kind, the mailto link for the user's mail program, and the
 * refusals before sending.
 */
#include <fstream>

#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/documents/mailer.hpp"
#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

const std::string CONNECT =
    "Nepodařilo se spojit s e-mailovým serverem. Zkontrolujte internet, případně adresu "
    "serveru v Nastavení.";

class ApiMailTest : public test::StoreTest {
protected:
    // Points TEMDIX_HOME at the temporary folder for the test and removes the variable afterwards.
    ApiMailTest() { setenv("TEMDIX_HOME", dir.path().c_str(), 1); }
    ~ApiMailTest() override { unsetenv("TEMDIX_HOME"); }

    // Goes through api.call by method name, the same path the page uses; save passes its object as
    // the single argument.
    Json call(const std::string& name, Json args = Json::array()) { return api.call(name, args); }
    Json save(Json data) { return call("save_mail_settings", Json::array({std::move(data)})); }
    std::string setting(const char* key) { return db->get_setting(key); }

    Api api{*db};
};

TEST_F(ApiMailTest, NothingStored) {
    const Json s = call("mail_settings");
    EXPECT_EQ(s["preset"], "");
    EXPECT_EQ(s["address"], "");
    EXPECT_EQ(s["host"], "");
    // The port is answered as the text "465", while presets give it as a number.
    EXPECT_EQ(s["port"], "465");
    EXPECT_EQ(s["security"], "ssl");
    EXPECT_EQ(s["has_password"], false);
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["reply"], "");
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    // The expected order is not alphabetical, so this relies on Json keeping keys in insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"preset", "address", "host", "port", "security",
                                              "has_password", "ready", "reply", "presets"}));
    std::vector<std::string> presets;
    for (const auto& p : s["presets"]) presets.push_back(p["key"]);
    EXPECT_EQ(presets, (std::vector<std::string>{"seznam", "gmail", "centrum", "o2", "outlook",
                                                 "vlastni"}));
    EXPECT_EQ(s["presets"][4]["port"], 587);
    EXPECT_EQ(s["presets"][5]["host"], "");
}

TEST_F(ApiMailTest, PresetsFillWhatIsLeftEmpty) {
    struct Case {
        Json data;
        std::string preset, host, port, security;
    };
    // Outlook fills the empty server fields and trims the address. An unknown preset is stored as
    // "", with the host trimmed, port 0 replaced by 465 and the unknown "tls" by ssl. Values given
    // with gmail win over its own. A bare port number is stored as the text "587".
    const Case cases[] = {
        {{{"preset", "outlook"}, {"address", " dilna@firma.cz "}}, "outlook", "smtp.office365.com", "587", "starttls"},
        {{{"preset", "vlastni"}}, "vlastni", "", "465", "ssl"},
        {{{"preset", "neznámý"}, {"host", " smtp.firma.cz "}, {"port", 0}, {"security", "tls"}}, "", "smtp.firma.cz", "465", "ssl"},
        {{{"preset", "gmail"}, {"host", "smtp.jinde.cz"}, {"port", " 2525 "}, {"security", "starttls"}}, "gmail", "smtp.jinde.cz", "2525", "starttls"},
        {{{"port", 587}}, "", "", "587", "ssl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        const Json answer = save(c.data);
        EXPECT_EQ(answer["ok"], true);
        EXPECT_EQ(setting("mail_preset"), c.preset);
        EXPECT_EQ(setting("mail_host"), c.host);
        EXPECT_EQ(setting("mail_port"), c.port);
        EXPECT_EQ(setting("mail_security"), c.security);
        EXPECT_EQ(answer["host"], c.host);
    }
    // Each save stores what it is given, so the later saves without an address leave it empty.
    EXPECT_EQ(setting("mail_address"), "");
}

TEST_F(ApiMailTest, AddressRefusals) {
    save({{"address", "stara@firma.cz"}});
    // The refused addresses: no "@", a domain without a dot, a dot only before "@", a space, a
    // line break followed by another header line, and a tab.
    for (const char* bad : {"dilna", "dilna@firma", "dil.na@firma", "dil na@firma.cz",
                            "dilna@firma.cz\r\nBcc: x@y.cz", "dilna@fir\tma.cz"}) {
        SCOPED_TRACE(bad);
        const Json answer = save({{"address", bad}, {"preset", "gmail"}});
        EXPECT_EQ(answer, Json({{"ok", false}, {"error", "E-mail napište celý, třeba servis@autodilna.cz."}}));
        // A refused save stores nothing, not even the preset given with it.
        EXPECT_EQ(setting("mail_address"), "stara@firma.cz");
        EXPECT_EQ(setting("mail_preset"), "");
    }
    EXPECT_EQ(save({{"address", ""}})["ok"], true);
    EXPECT_EQ(setting("mail_address"), "");
}

TEST_F(ApiMailTest, PasswordIsKeptSealedAndNeverShown) {
    const Json answer = save({{"preset", "seznam"}, {"address", "dilna@seznam.cz"}, {"password", "Tajné heslo"}});
    EXPECT_EQ(answer["has_password"], true);
    EXPECT_EQ(answer["ready"], true);
    EXPECT_EQ(answer.dump().find("Tajné"), std::string::npos);
    EXPECT_NE(setting("mail_password"), "");
    // "Tajn" is the ASCII start of the password, so its absence shows that the stored text is not
    // the plain password.
    EXPECT_EQ(setting("mail_password").find("Tajn"), std::string::npos);

    // Saving without a password keeps the stored one.
    EXPECT_EQ(save({{"preset", "seznam"}, {"address", "dilna@seznam.cz"}, {"password", ""}})["has_password"], true);

    // Forgetting removes only the password; the address stays.
    EXPECT_EQ(call("mail_forget"), true);
    const Json after = call("mail_settings");
    EXPECT_EQ(after["has_password"], false);
    EXPECT_EQ(after["ready"], false);
    EXPECT_EQ(after["address"], "dilna@seznam.cz");
}

TEST_F(ApiMailTest, DamagedStoredPasswordAsksToTypeItAgain) {
    const std::string damaged =
        "Uložené heslo k e-mailu je poškozené. Napište ho znovu v Nastavení › E-mail pro doklady.";
    save({{"preset", "seznam"}, {"address", "dilna@seznam.cz"}, {"password", "heslo"}});
    const std::string token = setting("mail_password");
    const std::pair<const char*, std::string> tokens[] = {
        {"cut to a length no Base64 has", token.substr(0, 4 * (token.size() / 8) + 1)},
        {"opens to bytes that are not UTF-8", mailer::protect("\xFF\xFE")},
    };
    for (const auto& [what, bad] : tokens) {
        SCOPED_TRACE(what);
        db->set_setting("mail_password", bad);
        // Reading the settings and testing the mailbox both refuse with the same sentence, while
        // mail_forget still clears the damaged token.
        for (const char* method : {"mail_settings", "mail_test"}) {
            try {
                call(method);
                ADD_FAILURE() << method << " answered";
            } catch (const ValueError& e) {
                EXPECT_EQ(e.what(), damaged) << method;
            }
        }
        EXPECT_EQ(call("mail_forget"), true);
        EXPECT_EQ(call("mail_settings")["has_password"], false);
    }
}

TEST_F(ApiMailTest, PasswordThatCannotBeSealedStoresNothing) {
    save({{"address", "stara@firma.cz"}, {"host", "smtp.firma.cz"}});
    // A plain file named keys in the home folder makes sealing the password fail, as the message
    // below shows.
    std::ofstream(dir.path() / "keys") << "not a folder";
    try {
        save({{"address", "nova@firma.cz"}, {"host", "smtp.jinde.cz"}, {"password", "heslo"}});
        FAIL() << "saved";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Heslo se nepodařilo zašifrovat.");
    }
    // The earlier address and host remain, so nothing from the failed save was stored.
    EXPECT_EQ(setting("mail_address"), "stara@firma.cz");
    EXPECT_EQ(setting("mail_host"), "smtp.firma.cz");
}

TEST_F(ApiMailTest, MailboxTest) {
    const Json missing = {{"ok", false}, {"error", "Doplňte e-mail a heslo."}};
    // The own-server preset without a host is not ready.
    save({{"preset", "vlastni"}, {"address", "dilna@firma.cz"}, {"password", "heslo"}});
    EXPECT_EQ(call("mail_test"), missing);
    // The password from the previous save is kept, since this save gives none. Port 1 on the
    // loopback address gets no connection.
    save({{"preset", "vlastni"}, {"address", "dilna@firma.cz"}, {"host", "127.0.0.1"}, {"port", "1"}});
    EXPECT_EQ(call("mail_test"), Json({{"ok", false}, {"error", CONNECT}}));
    // A port that is not a number fails with the general sending message instead of the connection
    // one.
    db->set_setting("mail_port", "46 5");
    EXPECT_EQ(call("mail_test")["error"],
              "E-mail se nepodařilo odeslat. Zkuste to znovu, nebo doklad pošlete ze svého "
              "poštovního programu.");
}

class ApiMailDocumentTest : public ApiMailTest {
protected:
    // Writes a document with every header column straight through save_document; change replaces
    // top-level header keys such as due_date or paid_date. The one item of 100000 at 21 % matches
    // the total of 121000.
    std::int64_t store(const std::string& kind, Json vehicle, Json change = Json::object()) {
        Json snapshot{{"supplier", {{"company_name", "Dílna"}, {"bank_account", ""}}},
                      {"customer", {{"name", "Jan Novák"}, {"email", "jan@example.cz"}}},
                      {"vehicle", std::move(vehicle)},
                      {"vat_payer", true}};
        Json h{{"doc_type", kind},       {"number", "F 2026/0007"},     {"customer_id", nullptr},
               {"car_id", nullptr},      {"snapshot", snapshot.dump()}, {"issue_date", "2026-03-02"},
               {"due_date", nullptr},    {"tax_date", "2026-03-02"},    {"payment_method", "prevod"},
               {"currency", "CZK"},      {"billing_text", ""},          {"mileage", nullptr},
               {"note", ""},             {"paid_date", nullptr},        {"total", 121000},
               {"party_search", "jan"},  {"rate", ""}};
        if (change.is_object()) h.update(change);
        Json items = Json::array({{{"description", "Olej"}, {"quantity", 1}, {"unit", "ks"},
                                   {"unit_price", 100000}, {"vat_rate", 21}}});
        return db->save_document(h, items);
    }
    // The history column holds JSON text, parsed here into an array of entries.
    Json history(std::int64_t id) { return Json::parse(db->document(id)["history"].get<std::string>()); }
};

TEST_F(ApiMailDocumentTest, DraftPerKind) {
    // The amount is formatted with the program's own money formatting, so the expected body
    // matches its output.
    const std::string total = money::format_money(121000, "CZK");
    const Json car = {{"make", "Škoda"}, {"model", "Octavia"}, {"plate", ""}, {"vin", ""}};
    const std::string tail = "\n\nS pozdravem\nAutoservis Novák\n777 123 456";
    struct Case {
        const char* what;
        std::string kind;
        Json vehicle, change;
        std::string body, subject;
    };
    // An unpaid invoice gives its due date in day. month. year form and mentions the QR code; a
    // paid one drops that sentence. No vehicle drops the car phrase, and an empty make leaves the
    // model alone. A delivery note gives no amount.
    const Case cases[] = {
        {"unpaid invoice with a car", "invoice", car, {{"due_date", "2026-03-16"}},
         "Dobrý den,\n\nv příloze posíláme fakturu F 2026/0007 za opravu vozu Škoda Octavia na " + total +
             ".\nSplatnost je 16. 3. 2026. Platit můžete i QR kódem na faktuře." + tail,
         "Faktura F 2026/0007 – Autoservis Novák"},
        {"paid invoice without a car", "invoice", nullptr, {{"due_date", "2026-03-16"}, {"paid_date", "2026-03-03"}},
         "Dobrý den,\n\nv příloze posíláme fakturu F 2026/0007 na " + total + "." + tail,
         "Faktura F 2026/0007 – Autoservis Novák"},
        {"quote with a model only", "quote", {{"make", ""}, {"model", "Fabia"}}, {{"due_date", "2026-03-16"}},
         "Dobrý den,\n\nv příloze posíláme cenovou nabídku F 2026/0007 na opravu vozu Fabia." + tail,
         "Cenová nabídka F 2026/0007 – Autoservis Novák"},
        {"delivery note", "delivery", car, {},
         "Dobrý den,\n\nv příloze posíláme dodací list F 2026/0007 k vozu Škoda Octavia." + tail,
         "Dodací list F 2026/0007 – Autoservis Novák"},
    };
    db->set_setting("supplier_name", "Autoservis Novák");
    db->set_setting("supplier_phone", "777 123 456");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = store(c.kind, c.vehicle, c.change);
        const Json d = call("mail_draft", {id});
        EXPECT_EQ(d["to"], "jan@example.cz");
        EXPECT_EQ(d["customer_id"], nullptr);
        EXPECT_EQ(d["subject"], c.subject);
        EXPECT_EQ(d["body"], c.body);
        // The file name is the number with its space and slash turned into underscores.
        EXPECT_EQ(d["file"], "F_2026_0007.pdf");
        // Not ready, since no mail settings are stored.
        EXPECT_EQ(d["ready"], false);
        // Every case stores the same number, so the previous document is removed first.
        db->run("DELETE FROM documents");
    }
}

TEST_F(ApiMailDocumentTest, DraftOfAShopWithoutNameOrPhone) {
    // With no supplier name or phone, the subject has no shop name and the greeting ends the body.
    const Json d = call("mail_draft", {store("delivery", nullptr)});
    EXPECT_EQ(d["subject"], "Dodací list F 2026/0007");
    EXPECT_EQ(d["body"], "Dobrý den,\n\nv příloze posíláme dodací list F 2026/0007.\n\nS pozdravem");
}

TEST_F(ApiMailDocumentTest, MailProgramGetsTheLinkAndNothingOpensWhenAskedNot) {
    // Set only around this one call and removed right after it.
    setenv("TEMDIX_NO_OPEN", "1", 1);
    const auto id = store("invoice", nullptr);
    const Json a = call("mail_with_client", {id, "jan@example.cz", "Faktura – Novák", "Dobrý den,\nplatba"});
    unsetenv("TEMDIX_NO_OPEN");
    EXPECT_EQ(a["ok"], true);
    // Spaces become %20, the comma %2C and the newline %0A, and non-ASCII letters become their
    // percent-encoded UTF-8 bytes.
    EXPECT_EQ(a["url"], "mailto:jan@example.cz?subject=Faktura%20%E2%80%93%20Nov%C3%A1k&body=Dobr%C3%BD%20den%2C%0Aplatba");
    EXPECT_TRUE(std::filesystem::exists(a["pdf"].get<std::string>()));
    EXPECT_EQ(history(id).back()["text"], "Připraveno k odeslání v poštovním programu");
}

TEST_F(ApiMailDocumentTest, SendRefusals) {
    const auto id = store("invoice", nullptr);
    const Json bad_address = {{"ok", false}, {"error", "Napište platnou e-mailovou adresu, třeba jan.novak@seznam.cz."}};
    // These include a line break and a non-breaking space inside the address.
    for (const char* to : {"jan", "jan@example", "jan novak@example.cz", "jan@exa\nmple.cz", "jan@exa\u00a0mple.cz"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(call("send_document_mail", {id, to}), bad_address);
    }
    // Spaces around a valid address do not get it refused; sending stops at the next check,
    // because mail is not set up.
    EXPECT_EQ(call("send_document_mail", {id, "  jan@example.cz  "}),
              Json({{"ok", false}, {"error", "Nejdřív nastavte odesílání v Nastavení › E-mail pro doklady."}}));
    // Neither kind of refusal writes a history entry.
    EXPECT_EQ(history(id).size(), 0u);
}

}  // namespace
}  // namespace temdix
