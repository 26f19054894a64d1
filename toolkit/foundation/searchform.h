// The form names and IDs are searched in: UTF-8 text folded so that a person finds what
// they type however it was written ("müller" finds "MÜLLER", "doe jane" finds "DOE^JANE").
#pragma once

#include <string>

// Letters in lower case and without accents (Latin letters to their base letters, "ß" to
// "ss", "Æ" to "ae"; Greek and Cyrillic capitals to small ones), "^" and runs of spaces
// one space, none at either end. Bytes that are not UTF-8 stay as they are.
std::string searchForm(const std::string& utf8);

// Whether the search form of `text` holds that of `wanted` (an empty one matches all).
bool searchFormContains(const std::string& text, const std::string& wanted);
