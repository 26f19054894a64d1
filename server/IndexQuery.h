// The SQL of the index's queries, shared by its two databases (the local SQLite file and a
// PostgreSQL server several receivers share): which column holds each attribute a query
// may name, and the WHERE clause that applies the matching rules of DICOM queries to the
// keys. Every key value goes into the parameters, never into the SQL text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "StudyIndex.h"

namespace indexquery {

enum Level : int { kPatient = 0, kStudy = 1, kSeries = 2, kImage = 3 };

enum class Dialect {
    Sqlite,    // "?" parameters, GLOB wildcards, decoded(column, charset) for text
    Postgres,  // "$n" parameters, LIKE wildcards, text stored decoded (UTF-8)
};

// Where each attribute a query may name lives. Computed attributes have an expression
// instead of a column, one per dialect.
struct Attribute {
    uint32_t tag;
    int level;
    const char* column;           // plain attribute, or nullptr
    const char* aggregate;        // computed over the rows of a match (SQLite)
    const char* sharedAggregate;  // the same in PostgreSQL
    const char* aggregateIn(Dialect dialect) const {
        return dialect == Dialect::Sqlite ? aggregate : sharedAggregate;
    }
};

const Attribute* attributeOf(uint32_t tag);
// The column of the local index that holds a name column's values decoded into UTF-8
// (patient_name_text for patient_name, ...), or nullptr for a column without one.
const char* decodedColumn(const char* column);
// PATIENT, STUDY, SERIES or IMAGE as a Level; -1 for anything else.
int levelOf(const std::string& level);
// The unique key of a level (Patient ID, Study, Series or SOP Instance UID) and its column:
// the values that make one match at the level.
uint32_t groupTag(int level);
const char* groupColumn(int level);
std::vector<std::string> split(const std::string& text, char separator);
bool plainAscii(const std::string& text);
// A "\"-separated list of terms sorted and each term once ("OT\CT\OT" -> "CT\OT"). A
// database gathers the terms of an aggregate in the order it meets the rows, so a study's
// Modalities in Study would otherwise follow the order its objects arrived in.
std::string sortedTerms(const std::string& value);
// The values of a match (one per key) as they are answered: the lists a study is summed
// up by (Modalities in Study, SOP Classes in Study) in sorted order.
void settleValues(const std::vector<IndexKey>& keys, std::vector<std::string>* values);

// The conditions (each beginning " AND ") of the keys that take part in matching at the
// level, their parameters appended to params. fuzzy (SQLite): person names compared in
// their search forms, folded(column, charset), letter case and accents set aside.
std::string whereClause(Dialect dialect, int level, const std::vector<IndexKey>& keys,
                        std::vector<std::string>* params, bool fuzzy = false);

// Calls visit(path) for every object file under the roots (a regular file named ".dcm",
// not a link), root after root; visit returns false to stop the walk, and so does this.
bool forEachObjectFile(const std::vector<std::string>& roots,
                       const std::function<bool(const std::string&)>& visit);

// The walk of a rebuild or a reconcile: every object file under the roots is counted in
// *seen (progress(*seen) every 3 seconds); one whose path `indexed` holds (a reconcile's
// rows already there; may be null) is taken out of it and passed over; any other is read
// and handed to add, counted in *added, or listed in unreadable when it cannot be read.
// False as soon as add fails.
bool readObjectFiles(const std::vector<std::string>& roots, const StudyIndex::RowReader& read,
                     const std::function<void(size_t seen)>& progress,
                     std::unordered_set<std::string>* indexed, std::vector<std::string>* unreadable,
                     size_t* seen, size_t* added, const std::function<bool(const IndexRow&)>& add);

// Whether the file of a row is gone (no regular file at its path any more).
bool fileGone(const std::string& path);

}  // namespace indexquery
