// The names of a received object's files and of the trees it can go to, in one place:
// placement names the object and its dump with them, the dump and the previews find their
// files beside it with them, and whatever reads the trees back (the index, the anonymiser)
// recognises the files by them. They live at the bottom of the layers so that every
// layer can ask.
#pragma once

#include <string>

namespace receivednames {

constexpr const char* kObject = ".dcm";     // the object itself
constexpr const char* kText = ".txt";       // its attribute dump
constexpr const char* kThumbnail = ".gif";  // its GIF thumbnail
constexpr const char* kShort = ".short";    // its reduced copy
// Under BaseDir: re-sent objects that differ from the stored one, and the anonymised tree.
constexpr const char* kConflictsDirectory = "Conflicts";
constexpr const char* kAnonymizedTree = "AnonymizedDicomImages";

// Whether a file name (or path) ends in the object's extension and has a name before it.
bool isObjectName(const std::string& name);
// The name without the object's extension ("1.2.3.dcm" -> "1.2.3"); a name without one
// stays whole, so that no part of a UID is cut away.
std::string stemOf(const std::string& name);
// The path of a companion file beside an object: "<dir>/1.2.3.dcm" -> "<dir>/1.2.3" +
// extension.
std::string companionOf(const std::string& objectPath, const char* extension);

}  // namespace receivednames
