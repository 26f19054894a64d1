// The index commands of the command line: --list prints the stored studies, --reindex
// reads the image trees into the index anew. Both read the settings like a start does.
#pragma once

#include <string>

#include "commandline.h"

// Returns the exit status: 0 done, 1 when the settings, the index or the trees cannot be
// read.
int runIndexCommand(const CommandLineOptions& options, const std::string& executablePath);
