#include <fstream>

#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

const std::string CONNECT =
    "Nepodařilo se spojit s e-mailovým serverem. Zkontrolujte internet, případně adresu "
    "serveru v Nastavení.";

class ApiMailTest : public test::StoreTest {
protected:
    ApiMailTest() { setenv("TEMDIX_HOME", dir.path().c_str(), 1); }
    ~ApiMailTest() override { unsetenv("TEMDIX_HOME"); }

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
    EXPECT_EQ(s["port"], "465");
    EXPECT_EQ(s["security"], "ssl");
    EXPECT_EQ(s["has_password"], false);
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["reply"], "");
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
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
    EXPECT_EQ(setting("mail_address"), "");
}

TEST_F(ApiMailTest, AddressRefusals) {
    save({{"address", "stara@firma.cz"}});
    for (const char* bad : {"dilna", "dilna@firma", "dil.na@firma", "dil na@firma.cz",
                            "dilna@firma.cz\r\nBcc: x@y.cz", "dilna@fir\tma.cz"}) {
        SCOPED_TRACE(bad);
        const Json answer = save({{"address", bad}, {"preset", "gmail"}});
        EXPECT_EQ(answer, Json({{"ok", false}, {"error", "E-mail napište celý, třeba servis@autodilna.cz."}}));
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
    EXPECT_EQ(setting("mail_password").find("Tajn"), std::string::npos);

    // Saving without a password keeps the stored one.
    EXPECT_EQ(save({{"preset", "seznam"}, {"address", "dilna@seznam.cz"}, {"password", ""}})["has_password"], true);

    EXPECT_EQ(call("mail_forget"), true);
    const Json after = call("mail_settings");
    EXPECT_EQ(after["has_password"], false);
    EXPECT_EQ(after["ready"], false);
    EXPECT_EQ(after["address"], "dilna@seznam.cz");
}

TEST_F(ApiMailTest, PasswordThatCannotBeSealedStoresNothing) {
    save({{"address", "stara@firma.cz"}, {"host", "smtp.firma.cz"}});
    std::ofstream(dir.path() / "keys") << "not a folder";
    try {
        save({{"address", "nova@firma.cz"}, {"host", "smtp.jinde.cz"}, {"password", "heslo"}});
        FAIL() << "saved";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Heslo se nepodařilo zašifrovat.");
    }
    EXPECT_EQ(setting("mail_address"), "stara@firma.cz");
    EXPECT_EQ(setting("mail_host"), "smtp.firma.cz");
}

TEST_F(ApiMailTest, MailboxTest) {
    const Json missing = {{"ok", false}, {"error", "Doplňte e-mail a heslo."}};
    // The own-server preset without a host is not ready.
    save({{"preset", "vlastni"}, {"address", "dilna@firma.cz"}, {"password", "heslo"}});
    EXPECT_EQ(call("mail_test"), missing);
    save({{"preset", "vlastni"}, {"address", "dilna@firma.cz"}, {"host", "127.0.0.1"}, {"port", "1"}});
    EXPECT_EQ(call("mail_test"), Json({{"ok", false}, {"error", CONNECT}}));
    db->set_setting("mail_port", "46 5");
    EXPECT_EQ(call("mail_test")["error"],
              "E-mail se nepodařilo odeslat. Zkuste to znovu, nebo doklad pošlete ze svého "
              "poštovního programu.");
}

}  // namespace
}  // namespace temdix
