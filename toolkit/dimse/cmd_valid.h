// The permitted-command table: which DIMSE command fields may travel on a presentation
// context of each abstract syntax.
#pragma once

#include <cstdint>

struct PermittedCommands {
    const char* abstractSyntax;
    const uint16_t* commands;  // ends with 0
};

// The table row of an abstract syntax, or null when the table has none.
const PermittedCommands* findPermittedCommands(const char* abstractSyntax);
// True when the command field is permitted on contexts of the abstract syntax.
bool isCommandPermitted(const char* abstractSyntax, uint16_t command);
// The whole table (count rows).
const PermittedCommands* permittedCommandTable(int* count);
