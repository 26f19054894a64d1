// The previews of an image whose pixel data are compressed: its first frame is decoded
// and the previews are made from the decoded values by the same rules as an uncompressed
// image's.
#pragma once

#include <string>

#include "PreviewFiles.h"
#include "pixelcodec.h"

// Whether a decoder here reads the transfer syntax (a compressed one).
bool previewDecodable(const std::string& transferSyntaxUID);

// Decodes the first frame of `source` (source.compressedSyntax set, source.pixelData the
// encapsulated value) into `frame` and describes it in `decoded`: the same file and
// modality, the values in frame's memory, colour as RGB. False with the reason otherwise.
bool decodeFirstFrame(const PreviewSource& source, pixelcodec::DecodedFrame* frame,
                      PreviewSource* decoded, std::string* reason);
