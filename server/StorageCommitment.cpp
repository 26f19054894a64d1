/*
 * Turns a storage commitment request from its DICOM form into a Request, builds the report's data
 * set from one, and keeps requests on disk in between. parseActionInformation fills the Request, a
 * failure code of 0 or otherwise then sorts each item in buildEventInformation, and PendingStore
 * writes, reads back and deletes one text file per request. Its seal and unseal must stay exact
 * inverses, as must the lines written by save and the keys understood by load. All state lives in
 * the Request, whose file member ties it to its place on disk.
 */
#include "StorageCommitment.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "condition.h"
#include "dcm.h"
#include "hextext.h"
#include "platform.h"

namespace commitment {

namespace {

constexpr uint32_t kTransactionUID = 0x00081195;
constexpr uint32_t kReferencedSOPSequence = 0x00081199;
constexpr uint32_t kFailedSOPSequence = 0x00081198;
constexpr uint32_t kReferencedSOPClassUID = 0x00081150;
constexpr uint32_t kReferencedSOPInstanceUID = 0x00081155;
constexpr uint32_t kFailureReason = 0x00081197;
constexpr const char* kSuffix = ".pending";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

// A text value of the object, "" when it is missing; *tooLong when it exceeds a UID.
std::string uidValue(DCM& dcm, DcmObject** object, uint32_t tag, bool* tooLong) {
    // A UID has at most 64 characters. The 79 usable bytes let a slightly longer value arrive
    // whole and be caught by its size, while a still longer one shows as DCM_GETINCOMPLETE.
    char buffer[80] = {};
    DcmElement e{};
    e.tag = tag;
    e.vr = DCM_UI;
    e.length = sizeof buffer - 1;
    e.value = buffer;
    uint32_t got = 0;
    // A missing element is an ordinary outcome here, so whatever the call pushed on the condition
    // stack is popped down to this depth and callers find the stack as they left it.
    const int depth = ConditionClass::depth();
    CONDITION c = dcm.DCM_GetElementValue(object, &e, &got, nullptr);
    while (ConditionClass::depth() > depth) dcm.conditions().COND_TakeCondition(false);
    if (c != DCM_NORMAL && c != DCM_GETINCOMPLETE) return std::string();
    std::string value = trimmed(std::string(buffer, got > sizeof buffer - 1 ? 0 : got));
    if (c == DCM_GETINCOMPLETE || value.size() > 64) *tooLong = true;
    return value;
}

// The element item of a tag at the top of an object, or null.
const DcmElement* topElement(DcmObject* object, uint32_t tag) {
    // Walks the groups, then the elements of each, without entering sequences. The pointer
    // returned points into the object and is good only as long as that object is.
    for (LstNode* gn = LIST_First(object->groups); gn != nullptr; gn = gn->next) {
        auto* group = static_cast<DcmGroupItem*>(gn);
        for (LstNode* en = LIST_First(group->elements); en != nullptr; en = en->next) {
            auto* item = static_cast<DcmElementItem*>(en);
            if (item->element.tag == tag) return &item->element;
        }
    }
    return nullptr;
}

bool addText(DCM& dcm, DcmObject** object, uint32_t tag, DcmVR vr, const std::string& value) {
    std::string padded = value;
    // DICOM values have even length, and a UID is padded with a NUL: 19 characters go out as 20
    // bytes.
    if (padded.size() % 2 != 0) padded.push_back('\0');
    DcmElement e{};
    e.tag = tag;
    e.vr = vr;
    e.vm = 1;
    e.length = static_cast<uint32_t>(padded.size());
    e.value = padded.empty() ? nullptr : &padded[0];
    return dcm.DCM_AddElement(object, &e) == DCM_NORMAL;
}

// Builds one sequence item per entry, with class and instance UID and, for the failed ones, the
// reason. A failure ends the loop early, but the list built so far is still handed to the object
// so that it has an owner.
bool addSequence(DCM& dcm, DcmObject** object, uint32_t tag, const std::vector<const Item*>& items,
                 bool withReason) {
    LST_HEAD list = LIST_New();
    DcmElement sequence{};
    sequence.tag = tag;
    sequence.vr = DCM_SQ;
    sequence.length = DCM_UNDEFINED_LENGTH;
    sequence.value = list;
    bool made = true;
    for (const Item* item : items) {
        DcmObject* entry = nullptr;
        if (dcm.DCM_CreateObject(&entry, 0) != DCM_NORMAL) {
            made = false;
            break;
        }
        bool filled = addText(dcm, &entry, kReferencedSOPClassUID, DCM_UI, item->classUID) &&
                      addText(dcm, &entry, kReferencedSOPInstanceUID, DCM_UI, item->instanceUID);
        if (filled && withReason) {
            uint16_t reason = item->failure;
            DcmElement e{};
            e.tag = kFailureReason;
            e.vr = DCM_US;
            e.vm = 1;
            e.length = sizeof reason;
            e.value = &reason;
            filled = dcm.DCM_AddElement(&entry, &e) == DCM_NORMAL;
        }
        auto* node = static_cast<DcmSequenceItem*>(std::calloc(1, sizeof(DcmSequenceItem)));
        if (node == nullptr) {
            dcm.DCM_CloseObject(&entry);
            made = false;
            break;
        }
        node->object = entry;
        LIST_Append(list, node);
        // Tested only after the append: a partly filled entry then already belongs to the list and
        // needs no release of its own.
        if (!filled) {
            made = false;
            break;
        }
    }
    // The object takes the list over, whatever became of the items.
    return dcm.DCM_AddElement(object, &sequence) == DCM_NORMAL && made;
}

// HMAC-SHA256 as 32 raw bytes, which may include NULs, so results are handled by length and turned
// into hex before they reach a file.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The keystream for a nonce: HMAC(key, "stream" nonce counter) blocks.
std::string keystream(const std::string& key, const std::string& nonce, size_t length) {
    // Whole 32-byte blocks are appended until there are enough, then the excess is cut: 50 bytes
    // take counters 0 and 1, giving 64, of which 14 are dropped. Equal key, nonce and length give
    // the same stream, which is what lets unseal undo seal.
    std::string out;
    for (uint32_t counter = 0; out.size() < length; ++counter)
        out += hmac(key, "stream" + nonce + std::to_string(counter));
    out.resize(length);
    return out;
}

}  // namespace

// Items start with failure 0, so until the answers are filled in, every item counts as committed.
size_t Request::committed() const {
    size_t n = 0;
    for (const Item& item : items) n += item.failure == 0 ? 1 : 0;
    return n;
}

// Items are appended to whatever the request holds, so it should come in fresh. On an error it may
// be left partly filled. Instances named twice are kept twice.
std::string parseActionInformation(DCM& dcm, DcmObject** object, Request* request) {
    bool tooLong = false;
    request->transactionUID = uidValue(dcm, object, kTransactionUID, &tooLong);
    if (request->transactionUID.empty() || tooLong) return "no usable Transaction UID";
    const DcmElement* sequence = topElement(*object, kReferencedSOPSequence);
    if (sequence == nullptr || sequence->vr != DCM_SQ) return "no Referenced SOP Sequence";
    auto items = static_cast<LST_HEAD>(sequence->value);
    // A sequence without a list is treated like one without items and ends in the empty sequence
    // message below.
    for (LstNode* node = items != nullptr ? LIST_First(items) : nullptr; node != nullptr;
         node = node->next) {
        auto* entry = static_cast<DcmSequenceItem*>(node);
        Item item;
        bool longUid = false;
        item.classUID = uidValue(dcm, &entry->object, kReferencedSOPClassUID, &longUid);
        item.instanceUID = uidValue(dcm, &entry->object, kReferencedSOPInstanceUID, &longUid);
        if (item.classUID.empty() || item.instanceUID.empty() || longUid)
            return "an item of the Referenced SOP Sequence lacks a usable class or instance UID";
        request->items.push_back(item);
    }
    if (request->items.empty()) return "an empty Referenced SOP Sequence";
    return std::string();
}

std::string buildEventInformation(DCM& dcm, const Request& request, DcmObject** object) {
    if (dcm.DCM_CreateObject(object, 0) != DCM_NORMAL) return "the event information not made";
    std::vector<const Item*> committed;
    std::vector<const Item*> failed;
    // With failures 0, 0x0112 and 0, two items go to the Referenced SOP Sequence and one to the
    // Failed SOP Sequence. The pointers refer to request.items, which must not change until both
    // sequences are built.
    for (const Item& item : request.items)
        (item.failure == 0 ? committed : failed).push_back(&item);
    if (!addText(dcm, object, kTransactionUID, DCM_UI, request.transactionUID))
        return "the Transaction UID could not be added";
    if (!committed.empty() && !addSequence(dcm, object, kReferencedSOPSequence, committed, false))
        return "the Referenced SOP Sequence could not be made";
    if (!failed.empty() && !addSequence(dcm, object, kFailedSOPSequence, failed, true))
        return "the Failed SOP Sequence could not be made";
    return std::string();
}

PendingStore::PendingStore(std::string directory, std::string key)
    : directory_(std::move(directory)), key_(std::move(key)) {}

// Gives "~", then nonce, encrypted text and tag in hex: a 20-character UID becomes 1 + 32 + 40 +
// 64 = 137 characters. The result holds no space or line break, which the file's format relies on.
std::string PendingStore::seal(const std::string& text) const {
    if (key_.empty()) return text;
    unsigned char nonce[16];
    // A new nonce for each call keeps two texts from sharing a keystream; if they did, XORing the
    // sealed forms would give the XOR of the texts.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::string();
    const std::string n(reinterpret_cast<char*>(nonce), sizeof nonce);
    std::string body = text;
    const std::string stream = keystream(key_, n, body.size());
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= stream[i];
    return "~" + hexText(n) + hexText(body) + hexText(hmac(key_, "tag" + n + body));
}

// Text without the "~" mark is returned unchanged, which is how values saved without a key are
// read. For sealed text, *out is set only once the tag has matched.
bool PendingStore::unseal(const std::string& text, std::string* out) const {
    if (text.empty() || text[0] != '~') {
        *out = text;
        return true;
    }
    std::string bytes;
    // 16 bytes of nonce and 32 of tag are the least a sealed value can have; exactly 48 means an
    // empty text. The check also keeps the size - 48 below from wrapping around.
    if (key_.empty() || !bytesFromHex(text.substr(1), &bytes) || bytes.size() < 16 + 32)
        return false;
    const std::string n = bytes.substr(0, 16);
    std::string body = bytes.substr(16, bytes.size() - 48);
    const std::string tag = bytes.substr(bytes.size() - 32);
    const std::string expected = hmac(key_, "tag" + n + body);
    // The tag covers nonce and encrypted body, so a wrong key or a changed byte is noticed before
    // anything is decrypted. CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (CRYPTO_memcmp(tag.data(), expected.data(), 32) != 0) return false;
    const std::string stream = keystream(key_, n, body.size());
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= stream[i];
    *out = body;
    return true;
}

// The name is the first 24 hex digits of a digest over transaction, requester and time received,
// so these must be set before the first save.
std::string PendingStore::fileFor(const Request& request) const {
    const std::string digest =
        hexText(hmac("pending", request.transactionUID + "|" + request.requester + "|" +
                                    std::to_string(request.received)))
            .substr(0, 24);
    return directory_ + "/" + digest + kSuffix;
}

std::string PendingStore::save(Request* request) const {
    if (int e = platform::makePrivateDirectory(directory_))
        return directory_ + ": " + platform::errorText(e);
    // A name once given is kept, so later saves with new attempts or nextAttempt replace the same
    // file.
    if (request->file.empty()) request->file = fileFor(*request);
    std::ostringstream out;
    out << "transaction=" << seal(request->transactionUID) << "\n";
    out << "requester=" << request->requester << "\n";
    out << "address=" << request->address << "\n";
    out << "received=" << request->received << "\n";
    out << "attempts=" << request->attempts << "\n";
    out << "next=" << request->nextAttempt << "\n";
    // Class, instance and decimal failure are separated by single spaces, in the order load
    // extracts them; 0x0112 is written as 274.
    for (const Item& item : request->items)
        out << "item=" << item.classUID << " " << seal(item.instanceUID) << " " << item.failure
            << "\n";
    const std::string text = out.str();
    // The text is written and flushed under another name, then moved into place, so an interrupted
    // save leaves the previous file intact. A leftover ends in ".pending.new", which load passes
    // over.
    const std::string temporary = request->file + ".new";
    int fd = -1;
    if (int e = platform::createPrivateFile(temporary, true, &fd))
        return temporary + ": " + platform::errorText(e);
    bool written = platform::writeAll(fd, text.data(), text.size());
    const int error = written ? platform::syncFile(fd) : errno;
    ::close(fd);
    if (!written || error != 0) {
        platform::removeFile(temporary);
        return temporary + ": " + platform::errorText(error);
    }
    if (int e = platform::moveFile(temporary, request->file, true, true)) {
        platform::removeFile(temporary);
        return request->file + ": " + platform::errorText(e);
    }
    // The flush of the file covers its contents; the new name is an entry of the directory, which
    // needs its own.
    platform::syncDirectoryOf(request->file);
    return std::string();
}

void PendingStore::remove(const Request& request) const {
    // An empty name means the request was never saved, so there is nothing to delete.
    if (request.file.empty()) return;
    platform::removeFile(request.file);
    // Without this flush, a crash could bring the file back and the report would be sent again
    // after the restart.
    platform::syncDirectoryOf(request.file);
}

std::vector<Request> PendingStore::load(std::vector<std::string>* unreadable) const {
    std::vector<Request> requests;
    DIR* dir = ::opendir(directory_.c_str());
    // A directory that cannot be opened, such as one not yet made by a first save, counts as
    // holding no requests.
    if (dir == nullptr) return requests;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= std::strlen(kSuffix) ||
            name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0)
            continue;
        Request request;
        request.file = directory_ + "/" + name;
        std::ifstream in(request.file);
        std::string line;
        bool ok = static_cast<bool>(in);
        while (ok && std::getline(in, line)) {
            // The first '=' divides the line, so a value may contain more of them. Lines without
            // one and unknown keys are skipped.
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "transaction") {
                ok = unseal(value, &request.transactionUID);
            } else if (key == "requester") {
                request.requester = value;
            } else if (key == "address") {
                request.address = value;
            } else if (key == "received") {
                request.received = std::atoll(value.c_str());
            } else if (key == "attempts") {
                request.attempts = std::atoi(value.c_str());
            } else if (key == "next") {
                request.nextAttempt = std::atoll(value.c_str());
            } else if (key == "item") {
                std::istringstream fields(value);
                Item item;
                std::string sealed;
                unsigned failure = 0;
                // One item that cannot be read ends the loop and rejects the whole file, since a
                // report with fewer instances than were requested would be wrong.
                ok = static_cast<bool>(fields >> item.classUID >> sealed >> failure) &&
                     unseal(sealed, &item.instanceUID);
                item.failure = static_cast<uint16_t>(failure);
                request.items.push_back(item);
            }
        }
        // Also catches a file cut off before its transaction or item lines. It is named to the
        // caller and left on disk, and the remaining files are still read.
        if (!ok || request.transactionUID.empty() || request.items.empty()) {
            if (unreadable != nullptr) unreadable->push_back(request.file);
            continue;
        }
        requests.push_back(request);
    }
    ::closedir(dir);
    return requests;
}

}  // namespace commitment
