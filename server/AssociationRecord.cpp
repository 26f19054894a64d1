/*
 * Counts what happens during one association and turns it into the text of a log line. start wipes
 * what an earlier association left, the note methods add to counters and short name lists, and
 * endLine formats them and marks the record inactive. The values stay readable after endLine until
 * the next start.
 */
#include "AssociationRecord.h"

#include <algorithm>
#include <cstdio>

namespace {

// A linear search is enough, because noteStored stops adding once a list holds more than kNamed
// names.
void addDistinct(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// "A, B, C and more" ("-" for none).
std::string namedList(const std::vector<std::string>& list) {
    if (list.empty()) return "-";
    std::string text;
    // With kNamed at 3, four names print as the first three and "and more"; the fourth is kept
    // just to show that there were more.
    const std::size_t shown = std::min(list.size(), AssociationRecord::kNamed);
    for (std::size_t i = 0; i < shown; ++i) text += (i > 0 ? ", " : "") + list[i];
    if (list.size() > shown) text += " and more";
    return text;
}

}  // namespace

void AssociationRecord::start(const std::string& callingAE, const std::string& address) {
    *this = AssociationRecord();
    active_ = true;
    started_ = std::chrono::steady_clock::now();
    callingAE_ = callingAE;
    address_ = address;
}

// Duplicates and conflicts are part of the stored count: three new files, one duplicate and one
// conflict give stored 5, duplicates 1, conflicts 1.
void AssociationRecord::noteStored(Filed how, const std::string& patient, const std::string& study,
                                   const std::string& directory) {
    ++stored_;
    if (how == Filed::Duplicate) ++duplicates_;
    if (how == Filed::Conflict) ++conflicts_;
    // The lists are for naming, not counting: a flood of studies does not grow them.
    if (patients_.size() <= kNamed) addDistinct(patients_, patient.empty() ? "(no name)" : patient);
    // The test lets a list grow to kNamed + 1 entries, one more than is printed. An empty study is
    // left out, while an unnamed patient is listed.
    if (studies_.size() <= kNamed && !study.empty()) addDistinct(studies_, study);
    if (directories_.size() <= kNamed && !directory.empty()) addDistinct(directories_, directory);
}

// The old count is tested, so the first failure sets the reason and later ones just raise the
// count.
void AssociationRecord::noteFailed(const std::string& reason) {
    if (failed_++ == 0) firstFailure_ = reason;
}

std::string AssociationRecord::endLine(const std::string& timeStamp) {
    // The steady clock keeps the duration right when the system time is changed meanwhile.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", seconds);
    std::string line = timeStamp + "  Association from " + callingAE_ + " at " + address_ +
                       " ended after " + duration + ": stored " + std::to_string(stored_) +
                       ", failed " + std::to_string(failed_);
    if (failed_ > 0) line += " (first: " + firstFailure_ + ")";
    line += ", duplicates " + std::to_string(duplicates_) + ", conflicts " +
            std::to_string(conflicts_) + ", queries " + std::to_string(queries_) + ", retrieves " +
            std::to_string(retrieves_);
    // With nothing stored the lists are empty and would print as dashes.
    if (stored_ > 0) {
        line += "; patient " + namedList(patients_) + "; study " + namedList(studies_) +
                "; filed in " + namedList(directories_);
    }
    active_ = false;
    return line;
}

std::string AssociationRecord::refusedLine(const std::string& timeStamp,
                                           const std::string& callingAE, const std::string& address,
                                           const std::string& why) {
    return timeStamp + "  Association from " + (callingAE.empty() ? "(no AE title)" : callingAE) +
           " at " + address + " refused: " + why;
}
