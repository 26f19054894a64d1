/*
 * Takes the identity out of one DICOM object in place, guided by the table kBasicProfile.
 * Deidentifier::apply reads the SOP Instance UID, lets walk change the object and its nested
 * items, then corrects the meta header and records in the object what was done. walk settles an
 * element's action by fixed tag rules, by a map built once from the table, or by its VR. UIDs are
 * replaced by a keyed hash, so under one secret a UID gets the same replacement in every object
 * and references between objects still match. loadOrCreateSecret keeps such a secret in a file, so
 * that the mapping outlasts one run.
 */
#include "Deidentification.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "AnonymizationFiles.h"
#include "BasicProfile.h"
#include "condition.h"
#include "hextext.h"
#include "platform.h"

namespace anonymization {

namespace {

// What walk does with an element. On a sequence only Remove acts directly; for the other actions
// keepsItems decides whether the items are walked or dropped.
enum class Action { Keep, Remove, Empty, Dummy, Uid };

// Where the profile leaves a choice, the one that keeps the object valid: a dummy value
// where a dummy is allowed, else an empty value, else the UID replacement.
Action resolve(const char* code) {
    const std::string c = code;
    // The order of the tests makes the choice: "X/Z/D" gives Dummy, "X/Z" gives Empty, "X" falls
    // through to Remove. K counts only when it stands alone, and a code with none of these letters
    // removes the element.
    if (c == "K") return Action::Keep;
    if (c.find('D') != std::string::npos) return Action::Dummy;
    if (c.find('Z') != std::string::npos) return Action::Empty;
    if (c.find('U') != std::string::npos) return Action::Uid;
    return Action::Remove;
}

// Sequences whose items the profile keeps, with their UIDs replaced (X/Z/U*: the
// references between objects); any other listed sequence loses its items.
bool keepsItems(uint32_t tag) {
    // Looks at the raw code and not at resolve's result: "X/Z/U*" resolves to Empty, which would
    // hide the U that marks a sequence of references.
    static const std::unordered_map<uint32_t, bool> table = [] {
        std::unordered_map<uint32_t, bool> t;
        for (size_t i = 0; i < kBasicProfileSize; ++i)
            t.emplace(kBasicProfile[i].tag, std::strchr(kBasicProfile[i].action, 'U') != nullptr);
        return t;
    }();
    auto found = table.find(tag);
    // A sequence the table does not name keeps its items too; walk then treats their elements one
    // by one.
    return found == table.end() || found->second;
}

// The map is built on the first call and only read afterwards. emplace ignores a second entry for
// the same tag, so the first one in the table counts, here as in keepsItems.
const std::unordered_map<uint32_t, Action>& actions() {
    static const std::unordered_map<uint32_t, Action> table = [] {
        std::unordered_map<uint32_t, Action> t;
        for (size_t i = 0; i < kBasicProfileSize; ++i)
            t.emplace(kBasicProfile[i].tag, resolve(kBasicProfile[i].action));
        return t;
    }();
    return table;
}

// A dummy value of the VR that says nothing about anyone.
std::string dummyValue(int vr) {
    // Each text is valid for its VR, so the object stays readable: "ANONYMOUS" has nine capital
    // letters, which suits even CS, AE and SH with their limit of 16 characters. UIDs do not come
    // here, since walk sends them to replaceUids.
    switch (vr) {
        case DCM_DA:
            return "19000101";
        case DCM_TM:
            return "000000";
        case DCM_DT:
            return "19000101000000";
        case DCM_AS:
            return "000Y";
        case DCM_IS:
        case DCM_DS:
            return "0";
        case DCM_PN:
        case DCM_LO:
        case DCM_SH:
        case DCM_LT:
        case DCM_ST:
        case DCM_UT:
        case DCM_UC:
        case DCM_CS:
        case DCM_AE:
            return "ANONYMOUS";
        default:
            return std::string();  // binary and unknown values are emptied
    }
}

// DICOM pads values to an even length, UIDs with a zero byte. Left in place, the padding would
// enter the hash, and "1.2.3" with and without it would get two different replacements.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// UIDs the standard itself defines (classes, transfer syntaxes, coding schemes) name no
// instance and stay; so do the class UIDs of any other root.
bool definedByStandard(const std::string& uid, const char* label) {
    // The 14 characters include the last dot, so a root such as 1.2.840.100081 does not match.
    if (uid.compare(0, 14, "1.2.840.10008.") == 0) return true;
    const std::string name = label;
    return name.find("Class UID") != std::string::npos ||
           name.find("Syntax UID") != std::string::npos ||
           name.find("Scheme UID") != std::string::npos;
}

// Callers note the depth before a library call and pass it here, so only conditions pushed since
// then are dropped and those of an outer caller stay on the stack.
void takeConditions(DCM& dcm, int depth) {
    while (ConditionClass::depth() > depth) dcm.conditions().COND_TakeCondition(false);
}

// Takes the value from the element when it is held there and otherwise reads it through the
// object. A failed read gives an empty string, with its conditions dropped.
std::string valueText(DCM& dcm, DcmObject** object, const DcmElementItem& item) {
    const DcmElement& e = item.element;
    if (e.value != nullptr) return std::string(static_cast<const char*>(e.value), e.length);
    // The extra byte gives an element of length 0 a real buffer as well.
    std::vector<char> buffer(e.length + 1u);
    DcmElement read{};
    read.tag = e.tag;
    read.vr = e.vr;
    read.length = e.length;
    read.value = buffer.data();
    uint32_t got = 0;
    const int depth = ConditionClass::depth();
    if (dcm.DCM_GetElementValue(object, &read, &got, nullptr) != DCM_NORMAL) {
        takeConditions(dcm, depth);
        return std::string();
    }
    return std::string(buffer.data(), got);
}

// DCM_ModifyElement adds the element when it is missing, which apply relies on for the elements
// that record the method. Where a missing element must stay missing, call present first. An empty
// text leaves the element with length 0.
bool setValue(DCM& dcm, DcmObject** object, uint32_t tag, DcmVR vr, const std::string& text) {
    DcmElement e{};
    e.tag = tag;
    e.vr = vr;
    e.vm = 1;
    e.length = static_cast<uint32_t>(text.size());
    e.value = const_cast<char*>(text.c_str());
    const int depth = ConditionClass::depth();
    const bool ok = dcm.DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr) == DCM_NORMAL;
    takeConditions(dcm, depth);
    return ok;
}

// Absence is an ordinary answer here, so the condition it pushes is taken off again.
bool present(DCM& dcm, DcmObject** object, uint32_t tag) {
    uint32_t size = 0;
    const int depth = ConditionClass::depth();
    const bool found = dcm.DCM_GetElementSize(object, tag, &size) == DCM_NORMAL;
    takeConditions(dcm, depth);
    return found;
}

}  // namespace

Deidentifier::Deidentifier(std::string secret, std::string aeTitle)
    : secret_(std::move(secret)), aeTitle_(std::move(aeTitle)) {}

// Padding on both sides is ignored, so " YES " counts; an empty value gives false.
bool Deidentifier::burnedIn(const std::string& value) {
    std::string v = trimmed(value);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v == "YES";
}

// The result depends only on the secret and the trimmed UID, so no list of old and new UIDs has to
// be kept. Changing the secret or any step below would cut new objects off from those already
// de-identified.
std::string Deidentifier::replacementUid(const std::string& uid) const {
    const std::string input = trimmed(uid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
    // A UUID of version 8 (custom) and the RFC 4122 variant from the first 16 bytes.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x80);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    // The 16 bytes are read as one number, first byte highest, and written in decimal without
    // leading zeros, as the 2.25 root for UUIDs requires. 128 bits give at most 39 digits, so the
    // UID has at most 44 characters, within DICOM's limit of 64.
    unsigned __int128 n = 0;
    for (int i = 0; i < 16; ++i) n = (n << 8) | digest[i];
    std::string digits;
    while (n != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    }
    return "2.25." + (digits.empty() ? std::string("0") : digits);
}

// A UID element may hold several values separated by backslashes. Each is replaced on its own and
// an empty one stays empty, so number and order are kept: two UIDs around an empty value give two
// new UIDs around an empty value.
std::string Deidentifier::replaceUids(const std::string& value) const {
    std::string out;
    std::string::size_type at = 0;
    for (;;) {
        const std::string::size_type end = value.find('\\', at);
        const std::string part =
            trimmed(value.substr(at, end == std::string::npos ? end : end - at));
        if (!part.empty()) out += replacementUid(part);
        if (end == std::string::npos) break;
        out += '\\';
        at = end + 1;
    }
    return out;
}

// One level of the object: the changes are noted first and made after the walk, so that
// the element lists are not changed under it; kept sequences are walked item by item.
std::string Deidentifier::walk(DCM& dcm, DcmObject** object, bool top,
                               const std::set<uint32_t>& keep) const {
    // Holds copies of tag, VR and value, because the element they came from may be gone when the
    // change is made.
    struct Change {
        uint32_t tag;
        bool remove;
        DcmVR vr;
        std::string value;
        bool emptySequence = false;
    };
    std::vector<Change> changes;
    std::string failure;
    for (LstNode* gn = LIST_First((*object)->groups); gn != nullptr; gn = gn->next) {
        auto* group = static_cast<DcmGroupItem*>(gn);
        for (LstNode* en = LIST_First(group->elements); en != nullptr; en = en->next) {
            auto* item = static_cast<DcmElementItem*>(en);
            const DcmElement& e = item->element;
            const uint16_t g = DCM_TAG_GROUP(e.tag);
            const uint16_t el = DCM_TAG_ELEMENT(e.tag);
            if (g == 0x0002) continue;  // the meta header: see apply
            Action action = Action::Keep;
            // Odd groups are private. The mask 0xff00 covers the repeating groups: (6002,3000)
            // matches like (6000,3000), while (6002,0010) goes on to the table. This test comes
            // first, so neither keep nor the table can retain such an element.
            if ((g & 1) != 0 || (g & 0xff00) == 0x5000 ||
                ((g & 0xff00) == 0x6000 && (el == 0x3000 || el == 0x4000))) {
                action = Action::Remove;  // private groups, curves, overlay data and comments
            } else if (el == 0x0000 || (top && keep.count(e.tag) != 0)) {
                // keep counts at the top level only: the caller set its anonymous values there,
                // while the same tag inside a sequence item still holds the received value and
                // must go through the table.
                continue;  // group lengths follow their groups; the fields just anonymised
            } else {
                auto found = actions().find(e.tag);
                // The table has precedence; the VR tests below are for tags it does not name. The
                // four bytes compared there are the item tag (FFFE,E000) in little-endian order,
                // and their count is passed explicitly because the third is zero and would end a C
                // string.
                if (found != actions().end()) {
                    action = found->second;
                } else if ((e.vr == DCM_UK || e.vr == DCM_UN) && e.length >= 8 &&
                           valueText(dcm, object, *item).compare(0, 4, "\xfe\xff\x00\xe0", 4) ==
                               0) {
                    // A sequence of a tag the dictionary does not know, read as bytes (its
                    // length was given): what its items hold cannot be examined.
                    action = Action::Remove;
                } else if (e.vr == DCM_UI &&
                           !definedByStandard(trimmed(valueText(dcm, object, *item)), e.label)) {
                    action = Action::Uid;  // an instance UID the table does not name
                }
            }
            if (e.vr == DCM_SQ) {
                if (action == Action::Remove) {
                    changes.push_back({e.tag, true, e.vr, std::string()});
                    continue;
                }
                if (!keepsItems(e.tag)) {
                    // D or Z on a sequence: kept without items (what they hold, codes
                    // naming a person or an institution, says who it is).
                    changes.push_back({e.tag, false, e.vr, std::string(), true});
                    continue;
                }
                auto items = static_cast<LST_HEAD>(e.value);
                // An item is an object of its own, so the inner walk makes its changes before
                // returning, while those of this level still wait. The first failure is kept, but
                // the remaining items are walked all the same.
                for (LstNode* in = items != nullptr ? LIST_First(items) : nullptr; in != nullptr;
                     in = in->next) {
                    auto* sequenceItem = static_cast<DcmSequenceItem*>(in);
                    const std::string inner = walk(dcm, &sequenceItem->object, false, keep);
                    if (failure.empty()) failure = inner;
                }
                continue;
            }
            switch (action) {
                case Action::Keep:
                    break;
                case Action::Remove:
                    changes.push_back({e.tag, true, e.vr, std::string()});
                    break;
                case Action::Empty:
                    changes.push_back({e.tag, false, e.vr, std::string()});
                    break;
                case Action::Dummy:
                    // One fixed dummy UID would make different instances look the same, so a UID
                    // is replaced by its hash instead.
                    if (e.vr != DCM_UI) {
                        changes.push_back({e.tag, false, e.vr, dummyValue(e.vr)});
                        break;
                    }
                    [[fallthrough]];
                case Action::Uid:
                    changes.push_back(
                        {e.tag, false, e.vr, replaceUids(valueText(dcm, object, *item))});
                    break;
            }
        }
    }
    // The lists are no longer being walked, so elements can now be removed and added. A failure
    // does not stop the later changes; only the first is reported.
    for (const Change& change : changes) {
        const int depth = ConditionClass::depth();
        bool ok = true;
        if (change.remove || change.emptySequence) {
            // An emptied sequence is removed and added anew with an empty list, since setValue can
            // write only text.
            ok = dcm.DCM_RemoveElement(object, change.tag) == DCM_NORMAL;
            if (ok && change.emptySequence) {
                DcmElement sequence{};
                sequence.tag = change.tag;
                sequence.vr = DCM_SQ;
                sequence.length = DCM_UNDEFINED_LENGTH;
                sequence.value = LIST_New();
                ok = dcm.DCM_AddElement(object, &sequence) == DCM_NORMAL;
            }
            takeConditions(dcm, depth);
        } else {
            ok = setValue(dcm, object, change.tag, change.vr, change.value);
        }
        if (!ok && failure.empty()) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "%08X", change.tag);
            failure = std::string("element ") + tag + " could not be " +
                      (change.remove ? "removed" : "replaced");
        }
    }
    return failure;
}

std::string Deidentifier::apply(DCM& dcm, DcmObject** object, const std::set<uint32_t>& keep,
                                std::string* instanceUID) const {
    // Read before the walk, which replaces UIDs in the object. Hashing the same trimmed text
    // afterwards gives *instanceUID the value that walk's UID replacement produces for it.
    std::string old;
    {
        DcmElement e{};
        char buffer[80] = {0};
        e.tag = 0x00080018;
        e.vr = DCM_UI;
        e.length = sizeof buffer - 1;
        e.value = buffer;
        uint32_t got = 0;
        const int depth = ConditionClass::depth();
        if (dcm.DCM_GetElementValue(object, &e, &got, nullptr) == DCM_NORMAL)
            old = trimmed(std::string(buffer, got));
        takeConditions(dcm, depth);
    }
    // Refused before anything in the object is changed, as there would be nothing to derive the
    // new name from.
    if (old.empty()) return "the object has no SOP Instance UID";
    std::string failure = walk(dcm, object, true, keep);
    if (!failure.empty()) return failure;
    *instanceUID = replacementUid(old);

    // The file meta information names the instance and the sender.
    if (present(dcm, object, 0x00020003) &&
        !setValue(dcm, object, 0x00020003, DCM_UI, *instanceUID))
        return "the meta header's Media Storage SOP Instance UID could not be replaced";
    // Both meta elements are set only where they exist; setValue would otherwise add them and give
    // a bare data set a piece of meta header.
    if (present(dcm, object, 0x00020016) && !setValue(dcm, object, 0x00020016, DCM_AE, aeTitle_))
        return "the meta header's Source Application Entity Title could not be replaced";

    // What was done, in the object itself.
    if (!setValue(dcm, object, 0x00120062, DCM_CS, "YES") ||
        !setValue(dcm, object, 0x00120063, DCM_LO, kMethod))
        return "Patient Identity Removed could not be set";
    // The single item of the sequence is built as a separate object. Until it is hung into the
    // list, a failure has to close it here.
    DcmObject* code = nullptr;
    if (dcm.DCM_CreateObject(&code, 0) != DCM_NORMAL) return "the method code could not be made";
    if (!setValue(dcm, &code, 0x00080100, DCM_SH, "113100") ||
        !setValue(dcm, &code, 0x00080102, DCM_SH, "DCM") ||
        !setValue(dcm, &code, 0x00080104, DCM_LO, "Basic Application Confidentiality Profile")) {
        dcm.DCM_CloseObject(&code);
        return "the method code could not be made";
    }
    LST_HEAD list = LIST_New();
    // calloc zeroes the node's links and remaining fields before it enters the list.
    auto* node = static_cast<DcmSequenceItem*>(std::calloc(1, sizeof(DcmSequenceItem)));
    node->object = code;
    LIST_Append(list, node);
    DcmElement sequence{};
    sequence.tag = 0x00120064;
    sequence.vr = DCM_SQ;
    sequence.length = DCM_UNDEFINED_LENGTH;
    sequence.value = list;
    const int depth = ConditionClass::depth();
    // A sequence from an earlier de-identification gives way, so that the object holds just one,
    // describing this pass.
    if (present(dcm, object, 0x00120064)) dcm.DCM_RemoveElement(object, 0x00120064);
    const bool added = dcm.DCM_AddElement(object, &sequence) == DCM_NORMAL;
    takeConditions(dcm, depth);
    if (!added) return "the De-identification Method Code Sequence could not be added";
    return std::string();
}

// Returns an empty text on success. A file that exists but cannot be read or decoded is an error
// and is not replaced: a new secret would give known UIDs other replacements and break the
// references to objects already written.
std::string Deidentifier::loadOrCreateSecret(const std::string& path, std::string* secret,
                                             bool* created) {
    *created = false;
    std::string text;
    int error = readWholeFile(path, &text);
    if (error == 0) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Line ends are stripped first, because the file written below ends in one. Fewer than 16
        // bytes are refused; a secret made here has 32, written as 64 digits.
        if (!bytesFromHex(text, secret) || secret->size() < 16)
            return path + " is not a de-identification secret (64 hexadecimal digits)";
        platform::makeOwnerOnly(path);
        return std::string();
    }
    // Only a file that does not exist leads on to a new secret.
    if (error != ENOENT) return path + " cannot be read: " + platform::errorText(error);
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "no random bytes for a new secret";
    secret->assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // Written beside and renamed, never over a secret another start made meanwhile.
    const std::string temporary = path + ".tmp";
    error = writeSynced(temporary, hexText(*secret) + "\n", true);
    if (error == 0) error = platform::moveFile(temporary, path, false, true);
    // *secret is already filled at this point, so a caller must go by the returned text and not by
    // the string.
    if (error != 0) {
        platform::removeFile(temporary);
        return "the de-identification secret " + path +
               " cannot be written: " + platform::errorText(error);
    }
    *created = true;
    return std::string();
}

}  // namespace anonymization
