/*
 * Turns the words of argv into a filled CommandLineOptions and builds the usage and version texts.
 * One static table drives both the parser and the usage text, so a row added there is accepted and
 * documented together. The parser looks up each word in the table, works out its value from the
 * row's argument text, and hands that value to the row's apply function, which sets the field.
 * Nothing is printed here: errors and texts go back to the caller as strings.
 */
#include "commandline.h"

#include <filesystem>
#include <string>

#ifndef KELDRIN_VERSION
#define KELDRIN_VERSION "3.0"
#endif
#ifndef KELDRIN_BUILD_DATE
#define KELDRIN_BUILD_DATE "unknown"
#endif

namespace {

// A relative path is taken from the working directory at start, so that the log and
// the start-up line can name the file exactly.
std::string absolutePath(const std::string& path) {
    // The error_code overload reports failure without throwing, and the path is then kept as
    // typed. Normalising works on the text alone: "../a/x.ini" from /home/u becomes /home/a/x.ini,
    // whether or not the file exists.
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

}  // namespace

const std::vector<CommandLineOption>& commandLineOptions() {
    // Built on the first call and never changed afterwards, so pointers to its rows stay valid.
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in apply.
    static const std::vector<CommandLineOption> kOptions = {
        {"--help", "-h", nullptr, "show this help and exit",
         [](CommandLineOptions& o, const std::string&) { o.help = true; }},
        {"--version", nullptr, nullptr, "show the name, version and build date and exit",
         [](CommandLineOptions& o, const std::string&) { o.version = true; }},
        {"--config", nullptr, "FILE",
         "read the settings from FILE (default: Keldrin.ini "
         "beside the executable)",
         [](CommandLineOptions& o, const std::string& v) { o.configPath = absolutePath(v); }},
        {"--headless", nullptr, nullptr, "run without a window, the log on standard output",
         [](CommandLineOptions& o, const std::string&) { o.headless = true; }},
        {"--list", nullptr, "[FILTER]",
         "print the stored studies (name, ID, date or modality containing FILTER) and exit",
         [](CommandLineOptions& o, const std::string& v) {
             o.list = true;
             o.listFilter = v;
         }},
        {"--reindex", nullptr, nullptr,
         "rebuild the index of the stored objects from the image trees and exit",
         [](CommandLineOptions& o, const std::string&) { o.reindex = true; }},
        {"--queue", nullptr, nullptr,
         "print each forwarding destination's waiting, sent and failed objects and exit",
         [](CommandLineOptions& o, const std::string&) { o.queue = true; }},
    };
    return kOptions;
}

bool parseCommandLine(int argc, const char* const* argv, CommandLineOptions& options,
                      std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool inlineValue = false;
        // Only long options are split, at the first "=": "--config=a=b" gives the word "--config"
        // and the value "a=b", while "-h=x" stays whole and matches no row.
        if (word.rfind("--", 0) == 0) {
            std::string::size_type eq = word.find('=');
            if (eq != std::string::npos) {
                value = word.substr(eq + 1);
                word = word.substr(0, eq);
                // Remembered apart from the value, because "--list=" carries an empty value that
                // must not make the parser take the next argument.
                inlineValue = true;
            }
        }
        const CommandLineOption* found = nullptr;
        for (const CommandLineOption& option : commandLineOptions()) {
            if (word == option.name || (option.shortName && word == option.shortName)) {
                found = &option;
                break;
            }
        }
        if (found == nullptr) {
            error =
                word.rfind("-", 0) == 0 ? "unknown option " + word : "unexpected argument " + word;
            return false;
        }
        if (found->argument == nullptr && inlineValue) {
            error = std::string(found->name) + " takes no value";
            return false;
        }
        // The bracket in the usage text doubles as the parser's mark for a value that may be left
        // out, so changing "[FILTER]" to "FILTER" would make the value compulsory.
        const bool optional = found->argument != nullptr && found->argument[0] == '[';
        if (optional && !inlineValue) {
            // An optional value is the next argument unless that is an option itself.
            if (i + 1 < argc && argv[i + 1][0] != '-') value = argv[++i];
        } else if (found->argument != nullptr && !inlineValue) {
            if (i + 1 >= argc) {
                error = std::string(found->name) + " needs a " + found->argument;
                return false;
            }
            // A required value is taken as it comes, even with a leading dash; the increment keeps
            // the loop from reading it again as an option.
            value = argv[++i];
        }
        // Catches "--config=" and an empty next argument, which the check for a missing argument
        // lets through.
        if (found->argument != nullptr && !optional && value.empty()) {
            error = std::string(found->name) + " needs a " + found->argument;
            return false;
        }
        // Applied at once, so a repeated option overwrites the earlier value, and after a later
        // error the options already read remain set.
        found->apply(options, value);
    }
    return true;
}

std::string usageText() {
    std::string text =
        "Usage: keldrin [OPTION]...\n"
        "Keldrin, a DICOM storage receiver: the window, or headless without a "
        "display.\n\nOptions:\n";
    for (const CommandLineOption& option : commandLineOptions()) {
        std::string left = "  ";
        if (option.shortName) left += std::string(option.shortName) + ", ";
        left += option.name;
        if (option.argument) left += std::string(" ") + option.argument;
        // The help texts start at column 20: "  -h, --help" is 12 characters and gets 8 spaces. A
        // left part of 20 or more is followed by two spaces instead, so the texts never touch.
        if (left.size() < 20)
            left.resize(20, ' ');
        else
            left += "  ";
        text += left + option.help + "\n";
    }
    text +=
        "\nWithout --config the settings are read from Keldrin.ini in the directory of "
        "the\nexecutable. A relative BaseDir is taken from the working directory.\n"
        "See keldrin(1).\n";
    return text;
}

std::string versionText() {
    // The build date is joined to its neighbours as adjacent string literals, so the macro must
    // expand to a quoted string.
    return std::string("Keldrin ") + KELDRIN_VERSION + " (built " KELDRIN_BUILD_DATE ")";
}
