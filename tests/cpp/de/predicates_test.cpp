/*
 * Table-driven checks of the German house-number predicates, whole-token phrase matching and two
 * string rewriters from de/de.hpp. Each test lists inputs with expected results and loops over the
 * table with EXPECT_EQ, so one failing row does not hide the others, and each failure message
 * carries a label and the input. The rows pin the boundaries. A house endpoint has up to four
 * digits and at most one trailing letter. A parenthetical endpoint allows five digits. A
 * parenthetical expression joins exactly two endpoints with one dash or slash. Input that ends in
 * the middle of a multibyte letter is rejected, not read as a letter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "de/de.hpp"
#include "util/text.hpp"

namespace tarnwik::de {
namespace {

// One row of the shared table. The predicate is a plain function pointer so that different
// predicates can share one array, and name labels the row in the failure output.
struct Check {
    bool (*fn)(std::string_view);
    const char* name;
    std::string input;
    bool expected;
};

// For ends_with_bounded_house, trailing spaces and a non-breaking space before the number are
// accepted. A line that starts with the number, a five-digit number or whitespace alone is
// rejected. For is_address_field, two numbers or a single word with no number are not address
// fields.
TEST(DePredicates, HouseShapes) {
    const Check cases[] = {
        {bounded_house_endpoint, "endpoint", "12", true},
        {bounded_house_endpoint, "endpoint", "12a", true},
        {bounded_house_endpoint, "endpoint", "1234b", true},
        {bounded_house_endpoint, "endpoint", "12ä", true},
        {bounded_house_endpoint, "endpoint", "12345", false},
        {bounded_house_endpoint, "endpoint", "12ab", false},
        {bounded_house_endpoint, "endpoint", "a12", false},
        {bounded_house_endpoint, "endpoint", "12-", false},
        {bounded_house_endpoint, "endpoint", "12\xC3", false},  // cut-off letter
        {bounded_house_endpoint, "endpoint", "", false},

        {ends_with_bounded_house, "ends_with", "Hauptstraße 5 ", true},
        {ends_with_bounded_house, "ends_with", "Hauptstraße\u00A05a", true},
        {ends_with_bounded_house, "ends_with", "Hauptstraße 12345", false},
        {ends_with_bounded_house, "ends_with", "5 Hauptstraße", false},
        {ends_with_bounded_house, "ends_with", " \u2003 ", false},

        {is_address_field, "address_field", "Hauptstraße 5", true},
        {is_address_field, "address_field", "12 5", false},
        {is_address_field, "address_field", "Empfang", false},

        {bounded_parenthetical_house_endpoint, "paren_endpoint", "12345", true},
        {bounded_parenthetical_house_endpoint, "paren_endpoint", "12345a", true},
        {bounded_parenthetical_house_endpoint, "paren_endpoint", "123456", false},
        {bounded_parenthetical_house_endpoint, "paren_endpoint", "12ä", false},

        {bounded_parenthetical_house_expression, "paren_expression", "12-14", true},
        {bounded_parenthetical_house_expression, "paren_expression", "12a/12b", true},
        {bounded_parenthetical_house_expression, "paren_expression", "12345", true},
        {bounded_parenthetical_house_expression, "paren_expression", "12\u201314", true},
        {bounded_parenthetical_house_expression, "paren_expression", "12\u201414", true},
        {bounded_parenthetical_house_expression, "paren_expression", "12-14-16", false},
        {bounded_parenthetical_house_expression, "paren_expression", "12-14/16", false},
        {bounded_parenthetical_house_expression, "paren_expression", "12/", false},
        {bounded_parenthetical_house_expression, "paren_expression", "-12", false},
        {bounded_parenthetical_house_expression, "paren_expression", "12\xE2\x80-14", false},
    };
    // EXPECT_EQ, not ASSERT_EQ, so the loop reports every mismatching row in one run.
    for (const Check& c : cases)
        EXPECT_EQ(c.fn(c.input), c.expected) << c.name << " " << text::debug_quote(c.input);
}

// The phrase must sit on whole-token boundaries on both sides, so "mainz" and "xfrankfurt" do not
// match. A match that fails inside a word does not end the search: in "xfoo foo bar" the later
// standalone "foo" still counts.
TEST(DePredicates, TokenPhrase) {
    struct Case {
        const char* text;
        const char* phrase;
        bool expected;
    };
    const Case cases[] = {
        {"frankfurt am main", "frankfurt am main", true},
        {"frankfurt am main hbf", "frankfurt am main", true},
        {"zeil 1 frankfurt main", "frankfurt main", true},
        {"zeil frankfurt main 1", "frankfurt main", true},
        {"xfoo foo bar", "foo", true},  // the first occurrence is inside a word, the second is not
        {"frankfurt mainz", "frankfurt main", false},
        {"xfrankfurt main", "frankfurt main", false},
        {"zeil frankfurt mainz 1", "frankfurt main", false},
        {"", "main", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contains_token_phrase(c.text, c.phrase), c.expected) << c.text << " / " << c.phrase;
}

// A dash is rewritten only when there is a digit directly on each side. "-12", "12-", "a-14" and
// the spaced " - " stay as they are, and every dash in a chain such as 1-2-3 becomes a space. An
// incomplete byte sequence between digits is left unchanged.
TEST(DeRewriters, RangeSeparatorsToSpaces) {
    const std::pair<std::string, std::string> cases[] = {
        {"12-14", "12 14"},
        {"-12", "-12"},
        {"12-", "12-"},
        {"Hauptstraße 12\u201314a", "Hauptstraße 12 14a"},
        {"12\u201414", "12 14"},
        {"1-2-3", "1 2 3"},
        {"a-14 12 - 14", "a-14 12 - 14"},
        {"12\xE2\x80" "14", "12\xE2\x80" "14"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(range_separators_to_spaces(in), out) << text::debug_quote(in);
}

// The qualified spellings a.M., /Main and am Main all fold to "frankfurt am main", and (Oder)
// folds to "frankfurt oder". A bare "Frankfurt" and the street word "Frankfurter" give nullopt.
// When both forms appear, the row expects the Oder reading, which comes first in the text.
TEST(DeRewriters, FrankfurtQualifier) {
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"Zeil 1, Frankfurt a.M.", "frankfurt am main"},
        {"Zeil 1, 60313 Frankfurt/Main", "frankfurt am main"},
        {"Frankfurt am Main", "frankfurt am main"},
        {"Karl-Marx-Str. 1, Frankfurt (Oder)", "frankfurt oder"},
        {"Frankfurt (Oder) oder Frankfurt am Main", "frankfurt oder"},
        {"Frankfurter Allee 1, Berlin", std::nullopt},
        {"Frankfurt", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(frankfurt_qualifier(in), out) << in;
}

}  // namespace
}  // namespace tarnwik::de
