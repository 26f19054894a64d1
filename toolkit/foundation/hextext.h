// Bytes written as lower-case hexadecimal text (secrets and sealed values kept in files),
// and read back.
#pragma once

#include <string>

std::string hexText(const std::string& bytes);
// False, with bytes emptied, unless text is an even number of hexadecimal digits and
// nothing else.
bool bytesFromHex(const std::string& text, std::string* bytes);
