// What the identifier of a C-MOVE (or C-GET) may ask for: the unique key of its retrieve
// level (Patient ID, Study, Series or SOP Instance UID: a single value, or a list of UIDs),
// optionally the unique keys of the levels above it (single values), never a wildcard or
// an empty (universal) value at the retrieve level, and no other key with a value.
// Anything else would select by attributes that are not unique, so that one malformed
// request could send a whole archive.
#pragma once

#include <string>
#include <vector>

#include "StudyIndex.h"

// Why the identifier cannot be retrieved (an error comment for the refusal, at most 64
// characters), or "" when it holds exactly what a retrieve may ask for. sopClass is the
// retrieve's information model (its abstract syntax); keys exclude the level itself.
std::string retrieveKeysProblem(const std::string& sopClass, const std::string& level,
                                const std::vector<IndexKey>& keys);

// Why a C-FIND identifier cannot be answered (its error comment), or "" when it can: a
// level the model does not have, a UID with a wildcard, or a wildcard in the unique key of
// a level above the query level; at SERIES and IMAGE level also a unique key of a level
// above that is missing, empty or a list (the search goes down one study, one series).
// With relational queries negotiated only the first two hold: any key may be given at
// any level.
std::string findKeysProblem(const std::string& sopClass, const std::string& level,
                            const std::vector<IndexKey>& keys, bool relational = false);
