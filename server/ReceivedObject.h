// The object being received and placed: what its C-STORE request and its dump say about
// it, the names it goes by, where its pixel values lie and what became of it. The store
// handler owns one and starts it afresh for each object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dcmdumplist.h"

class ConditionClass;
class DCM;
struct DcmObject;

// What became of one received object; decides the C-STORE status.
struct FilingOutcome {
    bool filed = false;        // the object lies in its final place (or an identical copy does)
    bool newFile = false;      // a new file was placed there: its previews are to be written
    bool duplicate = false;    // an identical copy was there already: its previews stay
    bool conflict = false;     // a different object had the same UID: this one was kept aside
    bool refused = false;      // refused for what it is (its UIDs): the received file is removed
    uint16_t status = 0xA700;  // the C-STORE status to answer
    std::string reason;        // why it was not filed: the log line and the error comment
    std::string storedPath;    // where the object now lies
    // Filed, but the object and its directory entry still to be flushed (SyncBeforeSuccess)
    // before the answer; then `indexAfterFlush` records it in the index.
    bool flushPending = false;
    std::function<void()> indexAfterFlush;
    // SyncBeforeSuccess: the directory levels made (or first seen) for it, flushed with it
    // after the filing lock, their flushes shared with the other associations'.
    std::vector<std::string> newLevels;
};

struct ReceivedObject {
    // Its whole values (DCM_ElementValues), for placement and the index.
    DcmDumpList values;
    std::string instanceUID;
    std::string classUID;
    std::string transferSyntax;  // of the context the object came on
    FilingOutcome filing;
    std::string classDirectory;  // its class's directory in the incoming area
    std::string fileName;        // the names it is received under there
    std::string textName;
    std::string filePath;
    std::string targetDirectory;  // where it is filed
    std::string modality;
    std::string patientName;  // decoded (the anonymised one when anonymising)
    std::string studyUID;
    bool anonymized = false;  // the object goes to AnonymizedDicomImages
    // What the previews need to know of its pixels.
    long rows = 256;
    long columns = 256;
    long bitsAllocated = 16;
    long pixelRepresentation = -1;
    long samplesPerPixel = 1;
    long planarConfiguration = 0;
    std::string photometric;  // (0028,0004), for the decoder of compressed previews
    long bitsStored = 0;
    long numberOfFrames = 1;
    bool pixelDataEncapsulated = false;
    bool pixelDataKnown = false;
    // A duplicate of the inflated copy's descriptor when the pixel values lie there
    // (a deflated object), for the previews; -1 otherwise.
    int pixelCopyFd = -1;
    uint64_t pixelDataOffset = 0;
    uint32_t pixelDataLength = 0;

    // Notes where the object's Pixel Data value lies (in the file, or in the inflated copy
    // of a deflated object, which it keeps open), for the previews.
    void locatePixelData(DCM& dcm, DcmObject** object, ConditionClass& cond);
};
