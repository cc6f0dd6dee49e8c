// Payment texts and the QR symbol that carries them.

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/money.hpp"
#include "app/pdf/qr.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// A domestic "prefix-number/bank" account becomes a CZ IBAN: the 4-digit bank code, then the
// prefix padded to 6 digits, then the number padded to 10. 12-345/0100 gives 0100 000012
// 0000000345. Spaces are ignored, and IBAN input is uppercased with its check digits not tested.
TEST(MoneyPayment, AccountToIban) {
    struct Case {
        std::string account;
        std::optional<std::string> iban;
    } cases[] = {
        {"12-345/0100", "CZ3301000000120000000345"},
        {" 12 - 345 / 0100 ", "CZ3301000000120000000345"},
        {"345/0100", "CZ9801000000000000000345"},
        {"cz33 0100 0000 1200 0000 0345", "CZ3301000000120000000345"},
        {"CZ0001000000120000000345", "CZ0001000000120000000345"},  // check digits not tested
        {"1/0100", std::nullopt},
        {"1234567-345/0100", std::nullopt},
        {"345/010", std::nullopt},
        {"účet 345/0100", std::nullopt},
        {"DE89370400440532013000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(money::to_iban(c.account), c.iban) << c.account;
}

// Diacritics are removed, letters are uppercased and "*" becomes a space, since "*" separates the
// payment text's fields. "ß", "–" and "€" are dropped.
TEST(MoneyPayment, AsciiUpper) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Příliš žluťoučký kůň * úpěl", "PRILIS ZLUTOUCKY KUN   UPEL"},
        {"ﬁ ½", "FI 12"},
        {"Straße – 5 €", "STRAE  5 "},
        {"a*b", "A B"},
    };
    for (const auto& c : cases) EXPECT_EQ(money::_ascii_upper(c.in), c.out) << c.in;
}

TEST(MoneyPayment, CzechAndEpcTexts) {
    const std::string iban = "CZ3301000000120000000345";
    // Amounts are in hundredths: 90500 is 905.00 and -150 is -1.50. An empty variable symbol or
    // message is left out, but a message that folds to nothing still writes "MSG:".
    EXPECT_EQ(money::spayd(iban, 90500, "20260148", "Faktura F 2026/0148"),
              "SPD*1.0*ACC:CZ3301000000120000000345*AM:905.00*CC:CZK*X-VS:20260148*MSG:FAKTURA F 2026/0148");
    EXPECT_EQ(money::spayd(iban, 5, "", ""), "SPD*1.0*ACC:" + iban + "*AM:0.05*CC:CZK");
    EXPECT_EQ(money::spayd(iban, -150, "", "€"), "SPD*1.0*ACC:" + iban + "*AM:-1.50*CC:CZK*MSG:");
    // The message is cut to 60 characters after folding.
    EXPECT_EQ(money::spayd(iban, 100, "", std::string(200, 'x')),
              "SPD*1.0*ACC:" + iban + "*AM:1.00*CC:CZK*MSG:" + std::string(60, 'X'));

    // The EPC text keeps diacritics in the name and puts the amount after "EUR". The empty lines
    // are the BIC, purpose and reference.
    EXPECT_EQ(money::epc_qr(iban, "Autoservis Novák", 123456, "Faktura F 1 VS 1"),
              "BCD\n002\n1\nSCT\n\nAutoservis Novák\n" + iban + "\nEUR1234.56\n\n\nFaktura F 1 VS 1");
    EXPECT_EQ(money::epc_qr(iban, "A", 5, ""), "BCD\n002\n1\nSCT\n\nA\n" + iban + "\nEUR0.05\n\n\n");
    // Cuts count characters, not bytes; line breaks never move the fixed lines.
    std::string name, message;
    for (int i = 0; i < 80; ++i) name += "č";
    for (int i = 0; i < 150; ++i) message += "ř";
    const std::string cut = money::epc_qr(iban, name, 1, "");
    // Offset 15 skips "BCD\n002\n1\nSCT\n\n". The name is cut to 70 characters, which is 140 bytes
    // because each "č" takes two bytes in UTF-8.
    EXPECT_EQ(cut.substr(15, cut.find('\n', 15) - 15), name.substr(0, 70 * 2));
    const std::string epc = money::epc_qr(iban, "Dílna\r\nNovák\rs.r.o.\nPraha", 1, message);
    // CR, LF and CRLF in the name each become one space, so the text keeps exactly ten line
    // breaks.
    EXPECT_EQ(std::count(epc.begin(), epc.end(), '\n'), 10);
    EXPECT_NE(epc.find("\nDílna Novák s.r.o. Praha\n"), std::string::npos);
    EXPECT_TRUE(epc.ends_with("\n\n\n" + message.substr(0, 140 * 2)));
}

// Decodes the PNG with zbarimg and reads its size with file, so both tools must be installed.
TEST(Qr, DecodesToItsTextAtSixPixelsAModule) {
    test::TempDir dir;
    const std::string text =
        "SPD*1.0*ACC:CZ3301000000120000000345*AM:905.00*CC:CZK*X-VS:20260148*MSG:FAKTURA F 2026/0148";
    const qr::Matrix m = qr::encode(text);
    // A version v symbol has 17 + 4v modules per side.
    EXPECT_EQ((m.size - 17) % 4, 0);  // a whole version
    const std::string png = qr::png(m);
    const auto file = dir.path() / "qr.png";
    std::ofstream(file, std::ios::binary) << png;
    EXPECT_EQ(test::run_program({"zbarimg", "--quiet", "--raw", file.string()}), text + "\n");
    const std::string info = test::run_program({"file", file.string()});
    // The expected width is (size + 4) modules at 6 pixels each: a 29-module symbol gives 198
    // pixels.
    const int px = (m.size + 4) * 6;
    EXPECT_NE(info.find(std::to_string(px) + " x " + std::to_string(px)), std::string::npos) << info;
}

}  // namespace
}  // namespace temdix
