// The de-identification profile (DeidentificationProfile=Basic): applied to an object
// after the eleven fields have been replaced, it carries out the actions of the Basic
// Application Level Confidentiality Profile (PS3.15 Annex E, see BasicProfile.cpp) on every
// listed attribute at any depth, removes private groups, curves and overlays, replaces
// every instance UID consistently, replaces the sender's AE title in the file meta
// information and records that the patient's identity was removed.
//
// UIDs are replaced by "2.25." and the decimal form of a UUID made from a keyed hash
// (HMAC-SHA-256) of the UID under a random secret kept beside the anonymisation database:
// the same UID gives the same new UID in every object, association and run, and nobody
// without the secret can tell the old UID from the new one.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "dcm.h"

namespace anonymization {

class Deidentifier {
  public:
    static constexpr const char* kSecretFileName = "deidentification.secret";
    static constexpr const char* kMethod =
        "Keldrin: PS3.15 Basic Application Level Confidentiality Profile";

    // secret: the raw bytes of the key; aeTitle: what the meta header's Source AE title
    // becomes.
    Deidentifier(std::string secret, std::string aeTitle);

    // The new UID for a UID (its trailing pad removed first).
    std::string replacementUid(const std::string& uid) const;

    // Applies the profile to an opened object. keep: top-level tags left as they are (the
    // fields just anonymised). *instanceUID receives the new SOP Instance UID. Returns the
    // empty text, or why the object could not be de-identified.
    std::string apply(DCM& dcm, DcmObject** object, const std::set<uint32_t>& keep,
                      std::string* instanceUID) const;

    // Whether a Burned In Annotation (0028,0301) value says YES.
    static bool burnedIn(const std::string& value);

    // Reads the secret kept at path, or, when there is none, makes one of 32 random bytes
    // and keeps it there (owner-only). Returns the empty text or why it failed (a file that
    // is there but unreadable is never replaced: the UIDs would no longer match).
    static std::string loadOrCreateSecret(const std::string& path, std::string* secret,
                                          bool* created);

  private:
    std::string walk(DCM& dcm, DcmObject** object, bool top, const std::set<uint32_t>& keep) const;
    std::string replaceUids(const std::string& value) const;

    std::string secret_;
    std::string aeTitle_;
};

}  // namespace anonymization
