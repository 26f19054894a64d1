/*
 * Carries out the commands that work on the stored data and then exit: listing the studies,
 * rebuilding their index and showing the forwarding queue. runIndexCommand loads the settings
 * first, since every command finds its data through them, then picks the command. Tables go to
 * standard output and the messages written here for failures to standard error, with 0 or 1
 * returned as the exit status. The rebuild borrows the storage server and logs through the
 * headless view.
 */
#include "indextool.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Forwarding.h"
#include "SimpleStorage.h"
#include "StudyIndex.h"
#include "dcmcharset.h"
#include "headless.h"
#include "settings.h"
#include "synchlog.h"

namespace {

// Pads a UTF-8 text to `width` characters (continuation bytes do not count).
std::string padded(const std::string& text, size_t width) {
    // Counts the bytes that start a character: "Müller" has 7 bytes but 6 characters, so a width
    // of 10 adds 4 spaces. A text that fills the width is not cut; it gets one space and pushes
    // the rest of its row to the right.
    size_t characters = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++characters;
    return characters >= width ? text + " " : text + std::string(width - characters, ' ');
}

int listStudies(const SettingsList& settings, const std::string& filter) {
    const IndexLocation location = StudyIndex::locationFor(settings, settings.value("BaseDir"));
    // A shared index (IndexDatabase) is named by its database, the SQLite one by its file.
    const std::string path = location.shared() ? location.shownDatabase : location.path;
    std::error_code ec;
    // Only a file can be looked for beforehand; a shared index goes straight to open, and its
    // failure is reported further down.
    if (!location.shared() && !std::filesystem::exists(path, ec)) {
        std::fprintf(stderr,
                     "keldrin: no index at %s (it is kept with StudyIndex=TRUE or "
                     "QueryRetrieve=Stored; keldrin --reindex builds it)\n",
                     path.c_str());
        return 1;
    }
    StudyIndex index;
    std::string error;
    std::vector<StudySummary> studies;
    // The query runs only once the index is open. Both calls put their reason in the same error
    // text, and damaged() then decides whether the user is told to rebuild or just that reading
    // failed.
    if (!index.open(location, &error) || !index.studies(filter, &studies, &error)) {
        if (index.damaged())
            std::fprintf(stderr,
                         "keldrin: the index %s is damaged (%s); keldrin --reindex (or the next "
                         "start) sets it aside and rebuilds it from the image trees\n",
                         path.c_str(), error.c_str());
        else
            std::fprintf(stderr, "keldrin: the index %s cannot be read: %s\n", path.c_str(),
                         error.c_str());
        return 1;
    }
    // These widths must stay in step with the headings and with the cells of each row, which the
    // loops walk by the same index. The last column stands outside them because nothing follows it
    // that needs aligning.
    const size_t widths[] = {28, 16, 10, 12, 7, 7};
    const char* heads[] = {"Patient's Name", "Patient ID", "Study Date",
                           "Modalities",     "Series",     "Images"};
    std::string line;
    for (size_t i = 0; i < 6; ++i) line += padded(heads[i], widths[i]);
    std::printf("%sLast Received\n", line.c_str());
    for (const StudySummary& s : studies) {
        // Each study brings its own character set, so the decoder is made anew for each row. Name
        // and ID are decoded before padding, since padded counts UTF-8 characters.
        const DcmCharacterSet charset(s.characterSet);
        const std::string cells[] = {
            charset.decode(s.patientName), charset.decode(s.patientID), s.studyDate, s.modalities,
            std::to_string(s.series),      std::to_string(s.images)};
        line.clear();
        for (size_t i = 0; i < 6; ++i) line += padded(cells[i], widths[i]);
        std::printf("%s%s\n", line.c_str(), s.lastReceived.c_str());
    }
    return 0;
}

// Each destination of the settings (and any the queue still holds): waiting, sent, failed
// and the last error.
int printQueue(const SettingsList& settings) {
    const std::string path = ForwardQueue::pathFor(settings.value("BaseDir"));
    std::vector<std::string> problems;
    std::vector<ForwardCounts> rows;
    // The configured destinations come first and in the order of the settings, so one the queue
    // knows nothing about still gets a row.
    for (const ForwardRule& rule : forwardRules(settings, &problems)) {
        ForwardCounts row;
        row.name = rule.name;
        rows.push_back(row);
    }
    std::error_code ec;
    // Without a queue file the table shows just the configured destinations, and this is no error.
    if (std::filesystem::exists(path, ec)) {
        ForwardQueue queue;
        std::string error;
        std::vector<ForwardCounts> counted;
        if (!queue.open(path, &error, true) || !queue.counts(&counted, &error)) {
            std::fprintf(stderr, "keldrin: the forwarding queue %s cannot be read: %s\n",
                         path.c_str(), error.c_str());
            return 1;
        }
        // Merges by name: with A and B configured and B and C in the queue, the table shows A, B,
        // C, where B's row is replaced by the queue's counts and C, no longer in the settings, is
        // appended.
        for (const ForwardCounts& c : counted) {
            auto it = std::find_if(rows.begin(), rows.end(),
                                   [&](const ForwardCounts& r) { return r.name == c.name; });
            if (it == rows.end())
                rows.push_back(c);
            else
                *it = c;
        }
    }
    if (rows.empty()) {
        std::printf("No forwarding destinations (ForwardTo.<name> settings)\n");
        return 0;
    }
    const size_t widths[] = {20, 9, 9, 9};
    const char* heads[] = {"Destination", "Waiting", "Sent", "Failed"};
    std::string line;
    for (size_t i = 0; i < 4; ++i) line += padded(heads[i], widths[i]);
    std::printf("%sLast error\n", line.c_str());
    for (const ForwardCounts& c : rows) {
        const std::string cells[] = {c.name, std::to_string(c.waiting), std::to_string(c.sent),
                                     std::to_string(c.failed)};
        line.clear();
        for (size_t i = 0; i < 4; ++i) line += padded(cells[i], widths[i]);
        // A dash marks a destination without an error, so the column is never blank.
        std::printf("%s%s\n", line.c_str(), c.lastError.empty() ? "-" : c.lastError.c_str());
    }
    return 0;
}

int reindex(SettingsList& settings) {
    // The order of these locals matters: the log refers to the view and the server is handed a
    // pointer to the log, so they must be destroyed in reverse.
    StdoutLogView view;
    SynchLog log(view);
    // The caller's list is changed, so a listing that follows in the same run sees this value too.
    settings.replace("StudyIndex", "TRUE");  // rebuilt whether or not a start keeps it
    SimpleStorage server(nullptr, settings.value("BaseDir"), settings.value("ImagesDir"),
                         settings.value("IncomingDir"), 0, settings, false, 0,
                         ServerLinks{&log, nullptr});
    return server.rebuildIndex() ? 0 : 1;
}

}  // namespace

int runIndexCommand(const CommandLineOptions& options, const std::string& executablePath) {
    const std::string settingsPath =
        options.configPath.empty()
            ? std::filesystem::path(executablePath).parent_path().string() + "/Keldrin.ini"
            : options.configPath;
    SettingsList settings;
    if (settings.loadFromFile(settingsPath) != SettingsList::LoadResult::Loaded) {
        std::fprintf(stderr, "keldrin: the settings file %s cannot be read\n",
                     settingsPath.c_str());
        return 1;
    }
    // The queue comes first: given with --reindex or --list, it is the only command carried out.
    if (options.queue) return printQueue(settings);
    if (options.reindex) {
        const int status = reindex(settings);
        // With --reindex and --list together, the listing follows only a successful rebuild;
        // otherwise the rebuild's status is the result.
        if (status != 0 || !options.list) return status;
    }
    // Also reached when none of the three options is set, so the caller has to check that one was
    // given.
    return listStudies(settings, options.listFilter);
}
