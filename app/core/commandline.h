// The command line of keldrin: a table of options, each setting one field of
// CommandLineOptions. A new option is one more row of commandLineOptions().
#pragma once

#include <string>
#include <vector>

struct CommandLineOptions {
    bool help = false;
    bool version = false;
    bool headless = false;
    // --list [FILTER]: print the stored studies (those matching FILTER) and exit.
    bool list = false;
    std::string listFilter;
    // --reindex: rebuild the index of the stored objects from the image trees and exit.
    bool reindex = false;
    // --queue: print each forwarding destination's waiting, sent and failed objects.
    bool queue = false;
    // The settings file given with --config, made absolute; empty: Keldrin.ini beside
    // the executable.
    std::string configPath;
};

struct CommandLineOption {
    const char* name;       // "--config"
    const char* shortName;  // "-h", or nullptr
    const char* argument;   // name of the value in the usage ("FILE"), nullptr: no value;
                            // in brackets ("[FILTER]") the value may be left out
    const char* help;       // one line of the usage
    void (*apply)(CommandLineOptions& options, const std::string& value);
};

const std::vector<CommandLineOption>& commandLineOptions();

// Reads argv[1..]. A value is given as the next argument or after "=" ("--config=FILE").
// False for an unknown option, a missing value or a stray argument, with the reason
// in error.
bool parseCommandLine(int argc, const char* const* argv, CommandLineOptions& options,
                      std::string& error);

// The usage text printed by --help and, on standard error, after a wrong option.
std::string usageText();
// Name, version and build date (the day the tree was configured): "Keldrin 3.0 (built
// 2024-05-01)".
std::string versionText();
