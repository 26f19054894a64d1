/*
 * Checks the folded form in which texts are compared in a search: case, accents and separators no
 * longer count, while bytes that are not UTF-8 stay.
 */
#include "searchform.h"

#include <gtest/gtest.h>

TEST(SearchForm, FoldsCaseAccentsAndSeparators) {
    const struct {
        const char* text;
        const char* form;
    } cases[] = {
        {"DOE^JANE", "doe jane"},
        {"  Doe ^^ Jane  ", "doe jane"},
        {"MÜLLER^Zoë", "muller zoe"},
        {"Straße", "strasse"},
        {"ÆRØ Łódź Œuvre", "aero lodz oeuvre"},
        {"ΣΩΚΡΑΤΗΣ", "σωκρατησ"},
        {"ИВАНОВ", "иванов"},
        {"Yamada^Tarou=山田^太郎", "yamada tarou=山田 太郎"},
        {"A\xFF"
         "B",
         "a\xFF"
         "b"},  // not UTF-8: the byte stays
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(searchForm(c.text), c.form) << c.text;
    // The second argument is given already folded. Word order matters, and an empty search
    // matches.
    EXPECT_TRUE(searchFormContains("DOE^JANE", "doe jane"));
    EXPECT_TRUE(searchFormContains("DOE^JANE", ""));
    EXPECT_FALSE(searchFormContains("DOE^JANE", "jane doe"));
}
