/*
 * Tests the money helpers on amounts kept as whole hundredths, with a Decimal held as digits and a
 * power-of-ten exponent. _round turns a Decimal into a whole number, with halves going away from
 * zero. line_net multiplies a quantity, taken as the decimal it was typed as, by a unit price.
 * compute_totals sums lines into one row per VAT rate and rounds VAT once per row. format_money
 * prints amounts, and to_czk converts them with a rate given as text.
 */
#include "app/core/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/errors.hpp"

namespace temdix {
namespace {

using money::Decimal;

// Each case is digits × 10^exponent. {25, -1} is 2.5 and gives 3, {-15, -1} gives -2, and {24999,
// -4} is 2.4999 and stays 2. {1, -60} is far below one half, so it gives 0.
TEST(MoneyRound, HalfGoesAwayFromZero) {
    struct Case {
        Decimal value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {{25, -1}, 3},      {{-25, -1}, -3}, {{5, -1}, 1},  {{-5, -1}, -1}, {{24999, -4}, 2},
        {{-24999, -4}, -2}, {{0, 5}, 0},     {{7, 2}, 700}, {{1, -60}, 0},  {{-15, -1}, -2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(money::_round(c.value), c.expected)
            << static_cast<long long>(c.value.digits) << "e" << c.value.exponent;
    // 10^19 is larger than any int64, so this and the huge exponent must throw instead of
    // wrapping.
    EXPECT_THROW(money::_round({1, 19}), ValueError);
    EXPECT_THROW(money::_round({1, 1'000'000}), ValueError);
}

TEST(MoneyLineNet, ExactDecimalOfTheTypedQuantity) {
    struct Case {
        Json quantity;
        std::int64_t unit_price, expected;
    };
    const Case cases[] = {
        {3.5, 99, 347},
        {2.25, 199, 448},
        {1.5, 3, 5},
        {-1.5, 3, -5},
        {1.0 / 3.0, 300, 100},
        // The nearest double lies just below 0.145; its shortest text does not.
        {0.145, 100, 15},
        {0.1, 3, 0},
        {2, 125, 250},
        {"3.6", 1000, 3600},
        {3.6, 1000, 3600},
        {0, 999, 0},
        {1e-300, 100, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(money::line_net(c.quantity, c.unit_price), c.expected) << c.quantity.dump();
}

// NaN, infinities, non-numeric or comma-decimal text, null and booleans all throw ValueError.
TEST(MoneyLineNet, RefusesWhatIsNoFiniteNumber) {
    const Json bad[] = {std::nan(""), INFINITY, -INFINITY, "abc", "3,5", nullptr, true};
    for (const auto& q : bad) EXPECT_THROW(money::line_net(q, 100), ValueError) << q.dump();
    // Exactly representable, but the amount does not fit any document.
    EXPECT_THROW(money::line_net(1e300, 100), ValueError);
    // The product overflows int64, so it must throw instead of wrapping.
    EXPECT_THROW(money::line_net(2, std::numeric_limits<std::int64_t>::max()), ValueError);
}

// A discarded Json means the line gets no vat_rate key at all.
Json line(Json quantity, std::int64_t unit_price, Json rate) {
    Json l{{"description", "x"}, {"quantity", std::move(quantity)}, {"unit_price", unit_price}};
    if (!rate.is_discarded()) l["vat_rate"] = std::move(rate);
    return l;
}

const Json NO_RATE = Json(Json::value_t::discarded);

// The 21 % lines are 150 + 150 + 150 = 450, with the string "21" merged into the same row. Their
// VAT is 94.5 → 95, rounded once for the row; rounding per line would give 3 × 32 = 96. Rows go
// from the highest rate down. A non-payer gets one 0 % row and no VAT.
TEST(MoneyTotals, VatOncePerRateHighestRateFirst) {
    const Json lines = Json::array(
        {line(1, 80, 0), line(1, 150, 21), line(2, 125, 12), line(1, 150, 21), line(1, 150, "21")});
    EXPECT_EQ(money::compute_totals(lines, true),
              Json::parse(R"({"recap": [{"rate": 21, "base": 450, "vat": 95},
                                        {"rate": 12, "base": 250, "vat": 30},
                                        {"rate": 0, "base": 80, "vat": 0}],
                              "net": 780, "vat": 125, "total": 905})"));
    EXPECT_EQ(money::compute_totals(lines, false),
              Json::parse(R"({"recap": [{"rate": 0, "base": 780, "vat": 0}],
                              "net": 780, "vat": 0, "total": 780})"));
}

// An empty list still gives every key, with zeros.
TEST(MoneyTotals, EdgeCases) {
    EXPECT_EQ(money::compute_totals(Json::array(), true),
              Json::parse(R"({"recap": [], "net": 0, "vat": 0, "total": 0})"));
    // A credit line: -52.5 goes away from zero.
    EXPECT_EQ(money::compute_totals(Json::array({line(1, -250, 21)}), true),
              Json::parse(R"({"recap": [{"rate": 21, "base": -250, "vat": -53}],
                              "net": -250, "vat": -53, "total": -303})"));
    // Missing, null and empty rates all land in the 0 % row.
    const Json mixed = Json::array(
        {line(1, 100, NO_RATE), line(1, 100, nullptr), line(1, 100, ""), line(1, 100, 21)});
    EXPECT_EQ(money::compute_totals(mixed, true)["recap"],
              Json::parse(
                  R"([{"rate": 21, "base": 100, "vat": 21}, {"rate": 0, "base": 300, "vat": 0}])"));
}

TEST(MoneyTotals, Refusals) {
    struct Case {
        Json items;
        bool vat_payer;
        const char* message;
    };
    const Case cases[] = {
        {Json::array({{{"unit_price", 100}}}), true, "Položce dokladu chybí množství."},
        {Json::array({{{"quantity", 1}}}), false, "Položce dokladu chybí cena za jednotku."},
        {Json::array({line(1, 100, "21.5")}), true, "Sazba DPH „21.5“ není celé číslo procent."},
        {Json::array({line(1, 100, "DPH")}), true, "Sazba DPH „DPH“ není celé číslo procent."},
        {Json::array({line(1, 100, 150)}), true, "Sazba DPH „150“ je mimo rozsah 0 až 100 %."},
    };
    for (const auto& c : cases) {
        try {
            money::compute_totals(c.items, c.vat_payer);
            ADD_FAILURE() << c.items.dump();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A non-payer's rates are never read.
    EXPECT_EQ(money::compute_totals(Json::array({line(1, 100, "DPH")}), false)["total"], 100);
    // Two amounts that fit alone but not together.
    const auto big = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    // big is just over half of the int64 maximum, so only the sum overflows.
    EXPECT_THROW(money::compute_totals(Json::array({line(1, big, 0), line(1, big, 0)}), true),
                 ValueError);
}

// Amounts are hundredths, so 100000 prints as 1 000,00. The most negative int64 must print without
// overflowing when its sign is taken off.
TEST(MoneyFormat, GroupsWithNoBreakSpaces) {
    struct Case {
        std::int64_t amount;
        const char* currency;
        const char* expected;
    };
    const Case cases[] = {
        {0, "CZK", "0,00\u00A0Kč"},
        {5, "CZK", "0,05\u00A0Kč"},
        {-5, "CZK", "-0,05\u00A0Kč"},
        {99999, "CZK", "999,99\u00A0Kč"},
        {100000, "CZK", "1\u00A0000,00\u00A0Kč"},
        {-123456, "CZK", "-1\u00A0234,56\u00A0Kč"},
        {123456789, "EUR", "1\u00A0234\u00A0567,89\u00A0€"},
        {std::numeric_limits<std::int64_t>::min(), "CZK",
         "-92\u00A0233\u00A0720\u00A0368\u00A0547\u00A0758,08\u00A0Kč"},
    };
    for (const auto& c : cases) EXPECT_EQ(money::format_money(c.amount, c.currency), c.expected);
    // With no currency given, the result is in crowns.
    EXPECT_EQ(money::format_money(100), "1,00\u00A0Kč");
    EXPECT_THROW(money::format_money(100, "USD"), ValueError);
}

// The product is exact and rounded half away from zero. 12345 × 24.35 = 300600.75 → 300601, and 2
// × 24.25 = 48.5 → 49. An exponent and surrounding blanks are accepted.
TEST(MoneyToCzk, ExactProductOfTheStoredRate) {
    struct Case {
        std::int64_t amount;
        const char* rate;
        std::int64_t expected;
    };
    const Case cases[] = {
        {10000, "25.125", 251250},   {1, "24.5", 25},
        {12345, "24.35", 300601},    {12345, "24.325", 300292},
        {-12345, "24.325", -300292}, {2, "24.25", 49},
        {100, "1e1", 1000},          {100, " 25 ", 2500},
    };
    for (const auto& c : cases)
        EXPECT_EQ(money::to_czk(c.amount, "EUR", c.rate), c.expected) << c.rate;
    // For crowns the rate text is never parsed, so even nonsense passes.
    EXPECT_EQ(money::to_czk(12345, "CZK", ""), 12345);
    EXPECT_EQ(money::to_czk(12345, "CZK", "nesmysl"), 12345);
}

TEST(MoneyToCzk, RefusesARateThatIsNoDecimal) {
    for (const char* rate : {"", "25,125", "nan", "inf", "1e", "25.1.2", "0x19"}) {
        try {
            money::to_czk(100, "EUR", rate);
            ADD_FAILURE() << rate;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Kurz „" + std::string(rate) + "“ není desetinné číslo s tečkou.");
        }
    }
    EXPECT_THROW(money::to_czk(100, "EUR", "1e300"), ValueError);
    EXPECT_THROW(money::to_czk(100, "EUR", "1234567890123456789012345678901234567"), ValueError);
    // Trailing zeros do not count against any length limit: 100 × 25.125 = 2512.5 → 2513.
    EXPECT_EQ(money::to_czk(100, "EUR", "25.1250000000000000000000000000000000000000"), 2513);
}

}  // namespace
}  // namespace temdix
