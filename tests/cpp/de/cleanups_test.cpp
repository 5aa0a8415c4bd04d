/*
 * Table tests for raw German address cleanups, each a function from a string_view to an optional
 * string that gives the rewritten address, or nullopt when the input does not fit its one pattern.
 * A case pairs the function with a label for failure messages, the input and the expected result.
 * parenthetical_subaddress_raw, which also returns the locality, has its own table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "de/de.hpp"
#include "util/text.hpp"

namespace tarnwik::de {
namespace {

using Cleanup = std::optional<std::string> (*)(std::string_view);

struct Case {
    Cleanup fn;
    const char* name;
    std::string input;
    std::optional<std::string> expected;
};

// Shorthand for "no rewrite expected" in the tables.
const auto none = std::nullopt;

// restore turns exactly three spaces between a plain house number and a five-digit postcode into
// ", ". It refuses two or four spaces, a tab or no-break space, a trailing number or bracket after
// the locality, a suffixed, ranged or five-digit house number and a four-digit postcode. A stray
// 0xFF byte in the street passes through, and a megabyte of spaces just gives nullopt.
TEST(DeCleanups, StructuralCleanups) {
    // recipient drops a leading "An die", "z. Hd." or "Für den" field up to its comma, and only
    // when a house number follows. delivery drops one trailing floor or telephone field after a
    // numbered street, but not a fax, a short number, extra words after either, or two such
    // fields.
    const Cleanup restore = restore_missing_postcode_comma_raw, recipient = strip_recipient_prefix_raw,
                  delivery = strip_delivery_tail_raw, select = select_three_field_address_raw,
                  reorder = reorder_locality_first_raw, paren = strip_parenthetical_subaddress_raw;
    // select keeps the numbered street and the "postcode locality" field out of exactly three
    // fields, refusing when the dropped field is a house, a number or a Postfach, or when either
    // kept field is malformed. reorder moves a leading locality behind the postcode, trimming
    // space around commas, and only when all three fields are clean. paren drops a bracketed note
    // unless it names a Postfach.
    const Case cases[] = {
        {restore, "restore", "Hauptstraße 5   10115 Berlin", "Hauptstraße 5, 10115 Berlin"},
        {restore, "restore", "Am Markt 1   14776 Brandenburg an der Havel", "Am Markt 1, 14776 Brandenburg an der Havel"},
        {restore, "restore", "Hauptstra\xFF 5   10115 Berlin", "Hauptstra\xFF 5, 10115 Berlin"},
        {restore, "restore", "Hauptstraße 5   10115   Berlin", none},
        {restore, "restore", "Hauptstraße 5   10115 Berlin 2", none},
        {restore, "restore", "Hauptstraße 5  10115 Berlin", none},
        {restore, "restore", "Hauptstraße 5    10115 Berlin", none},
        {restore, "restore", "Hauptstraße  5   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 5,   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 5   10115\tBerlin", none},
        {restore, "restore", "Hauptstraße 5   10115 Berlin\u00A0", none},
        {restore, "restore", "Haupt/Nebenstraße 5   10115 Berlin", none},
        {restore, "restore", "5   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 5a   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 12345   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 3 bis 5   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 3 \u2013 5   10115 Berlin", none},
        {restore, "restore", "Hauptstraße 5   1011 Berlin", none},
        {restore, "restore", "Hauptstraße 5   10115 Berlin (Mitte)", none},
        {restore, "restore", "Hauptstraße 5   10115", none},
        {restore, "restore", std::string(1 << 20, ' '), none},

        {recipient, "recipient", "An die Poststelle, Hauptstraße 5, 10115 Berlin", "Hauptstraße 5, 10115 Berlin"},
        {recipient, "recipient", "z. Hd. Empfang,  Hauptstraße 5 ", "Hauptstraße 5"},
        {recipient, "recipient", "Für den Empfang, Hauptstraße 5", "Hauptstraße 5"},
        {recipient, "recipient", "An die Poststelle, Berlin", none},
        {recipient, "recipient", "Poststelle, Hauptstraße 5", none},
        {recipient, "recipient", "An die Poststelle Hauptstraße 5", none},

        {delivery, "delivery", "Hauptstraße 5, 10115 Berlin, Tel. 030 123456", "Hauptstraße 5, 10115 Berlin"},
        {delivery, "delivery", "Hauptstraße 5, Erdgeschoss", "Hauptstraße 5"},
        {delivery, "delivery", "Hauptstraße 5 , Aufgang B, 3. OG", none},
        {delivery, "delivery", "Hauptstraße 5 , Aufgang B 3. OG", "Hauptstraße 5"},
        {delivery, "delivery", "Hauptstraße 5, Telefon 030 / 12345", "Hauptstraße 5"},
        {delivery, "delivery", "Hauptstraße, Erdgeschoss", none},
        {delivery, "delivery", "Hauptstraße, Tel. 030 123456", none},
        {delivery, "delivery", "Hauptstraße 5, Erdgeschoss links", none},
        {delivery, "delivery", "Hauptstraße 5, Tel. 1234", none},
        {delivery, "delivery", "Hauptstraße 5, Tel. 030 123456 Zentrale", none},
        {delivery, "delivery", "Hauptstraße 5, Telefax 030 123456", none},
        {delivery, "delivery", "Hauptstraße 5 Erdgeschoss", none},

        {select, "select", "Empfang, Hauptstraße 5, 10115 Berlin", "Hauptstraße 5, 10115 Berlin"},
        {select, "select", "Hauptstraße 5a, Hinterhof, 10115 Berlin", "Hauptstraße 5a, 10115 Berlin"},
        {select, "select", "Haus 3, Hauptstraße 5, 10115 Berlin", none},
        {select, "select", "Empfang, Hauptstraße, 10115 Berlin", none},
        {select, "select", "12, Hauptstraße 5, 10115 Berlin", none},
        {select, "select", "Postfach 10115, Hauptstraße 5, 10115 Berlin", none},
        {select, "select", "Empfang, Tor 5, 10115 Berlin", none},
        {select, "select", "Empfang, Hauptstraße 5, 10115 Berlin 2", none},
        {select, "select", "Empfang, Hauptstraße 5, 10115  Berlin", none},
        {select, "select", "Empfang, Hauptstraße 5, 1011 Berlin", none},
        {select, "select", "Empfang, Hauptstraße 5, Berlin", none},
        {select, "select", "Empfang, , 10115 Berlin", none},
        {select, "select", "A, Empfang, Hauptstraße 5, 10115 Berlin", none},

        {reorder, "reorder", "Berlin, Hauptstraße 5, 10115", "Hauptstraße 5, 10115 Berlin"},
        {reorder, "reorder", " Berlin ,Hauptstraße 5a , 10115 ", "Hauptstraße 5a, 10115 Berlin"},
        {reorder, "reorder", "Berlin 2, Hauptstraße 5, 10115", none},
        {reorder, "reorder", "Berlin, Hauptstraße, 10115", none},
        {reorder, "reorder", "Berlin, Hauptstraße 5, 10115 Berlin", none},
        {reorder, "reorder", "Berlin, Hauptstraße 5, 1011", none},
        {reorder, "reorder", "Berlin, Hauptstraße 5", none},

        {paren, "paren", "Hauptstraße 5 (Hinterhaus), 10115 Berlin", "Hauptstraße 5, 10115 Berlin"},
        {paren, "paren", "Hauptstraße 5 (Postfach 1234), 10115 Berlin", none},
    };
    for (const Case& c : cases) {
        const auto got = c.fn(c.input);
        // The input is cut to 80 bytes in the message, so the megabyte case stays readable.
        EXPECT_EQ(got, c.expected) << c.name << " " << text::debug_quote(c.input.substr(0, 80));
    }
}

// parenthetical_subaddress_raw returns the address without its note, plus the lower-cased
// locality. A note of 80 bytes is dropped and one of 81 is refused. "Postfach" or "PO Box" refuses
// while "Postfachanlage" does not, and an empty, digits-only or nested note refuses. Missing or
// extra space after the comma and after the locality is tidied. Outer space, a c/o prefix, a
// missing or six-digit house, a "D-" or four-digit postcode, and text after the locality all
// refuse.
TEST(DeCleanups, ParentheticalSubaddress) {
    using Pair = std::pair<std::string, std::string>;
    const std::pair<std::string, std::optional<Pair>> cases[] = {
        {"Hauptstraße 5 (Hinterhaus), 10115 Berlin", Pair{"Hauptstraße 5, 10115 Berlin", "berlin"}},
        {"Hauptstraße 12-14 (Haus B),10115   Frankfurt am Main ",
         Pair{"Hauptstraße 12-14, 10115 Frankfurt am Main", "frankfurt am main"}},
        {"Große Straße 5a/5b (" + std::string(80, 'x') + "), 10115 Berlin",
         Pair{"Große Straße 5a/5b, 10115 Berlin", "berlin"}},
        {"Hauptstraße 5 (" + std::string(81, 'x') + "), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Postfach 1234), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (PO Box 12), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Postfachanlage), 10115 Berlin", Pair{"Hauptstraße 5, 10115 Berlin", "berlin"}},
        {"Hauptstraße 5 (12), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5(Hinterhaus), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus) , 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus (links)), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), 10115 Berlin\n", std::nullopt},
        {" Hauptstraße 5 (Hinterhaus), 10115 Berlin", std::nullopt},
        {"c/o Müller, Hauptstraße 5 (Hinterhaus), 10115 Berlin", std::nullopt},
        {"Hauptstraße (Hinterhaus), 10115 Berlin", std::nullopt},
        {"5 (Hinterhaus), 10115 Berlin", std::nullopt},
        {"Hauptstraße 123456 (Hinterhaus), 10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), 10115", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), 10115Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), 1011 Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), D-10115 Berlin", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), 10115 Berlin 2", std::nullopt},
        {"Hauptstraße 5 (Hinterhaus), 10115 Berlin; Mitte", std::nullopt},
        {") (Hinterhaus), 10115 Berlin", std::nullopt},
        {"(", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parenthetical_subaddress_raw(in), out) << text::debug_quote(in);
}

}  // namespace
}  // namespace tarnwik::de
