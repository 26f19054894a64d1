// The object model: objects, groups, element items and sequence items.
#include "dcm.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "condition.h"
#include "dcm_internal.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "settings.h"
#include "synchlog.h"

DCM::DCM(SettingsList& settings, ConditionClass& cond, DCMsupport& support,
         DCMdictionary& dictionary, DUL* dul, bool debug)
    : settings_(settings),
      cond_(cond),
      support_(support),
      dictionary_(dictionary),
      dul_(dul),
      verbose_(debug),
      log_(cond.synchLog()) {}

DCM::~DCM() = default;

void DCM::log(const std::string& line) const { logLine(log_, line); }

// Writes one formatted trace line to the log. It returns before any formatting when tracing is off
// or there is no log, so callers may use it inside loops. Lines longer than 511 characters are cut
// to fit the buffer.
void DCM::verboseLine(const char* format, ...) const {
    if (!verbose_ || log_ == nullptr) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_->AddLine(line);
}

// Formats the condition's own message with the arguments given, pushes the result and returns what
// the push returns, so that an error path can be a single return statement. The compiler does not
// check the arguments: their number, order and types must match the message text of that
// condition, which is why callers cast sizes to long or int.
CONDITION DCM::push(CONDITION cond, ...) {
    const char* format = DCM_Message(cond);
    char text[1024];
    va_list args;
    va_start(args, cond);
    std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
    va_end(args);
    // The finished text goes through "%s" rather than as a format of its own, because a percent
    // sign in it, from a file name for example, would otherwise be read as a conversion.
    return cond_.COND_PushCondition(cond, "%s", text);
}

// The public operations call this first. It accepts a handle when neither pointer is null and the
// object opens with the key that DCM_CreateObject wrote, and otherwise pushes a condition naming
// the calling routine.
CONDITION DCM::checkObject(DcmObject** object, const char* routine) {
    if (object == nullptr || *object == nullptr) return push(DCM_NULLOBJECT, routine);
    if (std::strncmp((*object)->key, DCM_OBJECT_KEY, DCM_LEN_KEY) != 0) {
        return push(DCM_ILLEGALOBJECT, routine);
    }
    return DCM_NORMAL;
}

// Makes an empty object whose group list exists but has no groups. On failure after the address
// check the caller's pointer is set to null, and nothing stays allocated.
CONDITION DCM::DCM_CreateObject(DcmObject** object, uint32_t options) {
    if (object == nullptr) {
        push(DCM_NULLADDRESS, "DCM_CreateObject");
        return push(DCM_OBJECTCREATEFAILED, "DCM_CreateObject");
    }
    // Zeroed memory gives the fields not set below their starting values: size and the long VR
    // counts must begin at 0, because inserting and removing elements adjusts them by differences.
    DcmObject* obj = static_cast<DcmObject*>(std::calloc(1, sizeof(DcmObject)));
    if (obj == nullptr) {
        push(DCM_MALLOCFAILURE, static_cast<long>(sizeof(DcmObject)), "DCM_CreateObject");
        *object = nullptr;
        return push(DCM_OBJECTCREATEFAILED, "DCM_CreateObject");
    }
    std::strncpy(obj->key, DCM_OBJECT_KEY, DCM_LEN_KEY);
    obj->type = DcmObjectUnknown;
    obj->groupLengths = (options & DcmOptions::OmitGroupLengths) == 0;
    // Pixel Representation is 0 or 1 in a data set, so 0xFFFF stands for "not seen yet" until
    // updateSpecialElements meets the element.
    obj->pixelRepresentation = 0xFFFF;
    // Value reads test for fd >= 0, so the zero left by calloc would pass for an open file.
    obj->fd = -1;
    obj->metaGroupLength = -1;
    obj->groups = LIST_New();
    if (obj->groups == nullptr) {
        std::free(obj);
        *object = nullptr;
        return push(DCM_LISTFAILURE, "DCM_CreateObject");
    }
    *object = obj;
    return DCM_NORMAL;
}

// Releases an item already taken out of its list. A sequence also gives up its list, and each
// nested object goes through DCM_CloseObject, which calls back here, so nesting of any depth is
// released. Other values need no separate free: newElementItem places them in the same block as
// the item.
void DCM::freeItem(DcmElementItem* item) {
    if (item->element.vr == DCM_SQ && item->element.value != nullptr) {
        LST_HEAD list = static_cast<LST_HEAD>(item->element.value);
        verboseLine("(DCM::DCM_CloseObject) Sequence List Address: %lx",
                    reinterpret_cast<unsigned long>(list));
        while (DcmSequenceItem* seq = LIST_TakeFirstAs<DcmSequenceItem>(list)) {
            if (seq->object != nullptr) DCM_CloseObject(&seq->object);
            std::free(seq);
        }
        LIST_Free(&list);
        item->element.value = nullptr;
    }
    verboseLine("(DCM::DCM_CloseObject) DCM_CloseObject: free %8lx",
                reinterpret_cast<unsigned long>(item));
    std::free(item);
}

// Releases the object with its groups, elements and nested sequences, and closes its file if the
// object owns it. Values still in the file cannot be read afterwards, and the caller's pointer
// becomes null.
CONDITION DCM::DCM_CloseObject(DcmObject** object) {
    verboseLine("(DCM::DCM_CloseObject) Starting DCM_CloseObject");
    CONDITION cond = checkObject(object, "DCM_CloseObject");
    if (cond != DCM_NORMAL) return cond;
    DcmObject* obj = *object;
    if (obj->ownsFile && obj->fd > 0) {
        ::close(obj->fd);
        obj->fd = -1;
        verboseLine("(DCM::DCM_CloseObject) Legal object and file closed");
    }
    // Each node is detached before it is freed, so the loop does not have to follow a link inside
    // released memory.
    while (DcmGroupItem* group = LIST_TakeFirstAs<DcmGroupItem>(obj->groups)) {
        verboseLine("(DCM::DCM_CloseObject) group %x", group->group);
        while (DcmElementItem* item = LIST_TakeFirstAs<DcmElementItem>(group->elements)) {
            verboseLine("(DCM::DCM_CloseObject) Element %x", item->element.tag);
            freeItem(item);
        }
        if (LIST_Free(&group->elements) != LST_NORMAL)
            return push(DCM_LISTFAILURE, "DCM_CloseObject");
        std::free(group);
    }
    if (LIST_Free(&obj->groups) != LST_NORMAL) return push(DCM_LISTFAILURE, "DCM_CloseObject");
    cond = DCM_NORMAL;
    // The file is deleted after its descriptor was closed above. A failed deletion is reported in
    // the return value, but the object is still freed and the pointer cleared, so the caller must
    // not close it a second time.
    if (obj->removeFileOnClose && std::remove(obj->fileName) != 0) {
        cond = push(DCM_FILEDELETEFAILED, obj->fileName, "DCM_CloseObject");
    }
    std::memset(obj->key, 0, sizeof obj->key);
    std::free(obj);
    *object = nullptr;
    return cond;
}

// The encoded size of a sequence held in memory, written with undefined lengths: each item
// between its item tag and its delimitation item, then the sequence delimitation item. A
// sequence without a list (an empty one added as such) is written with length 0: nothing.
uint32_t dcmSequenceSize(LST_HEAD list) {
    if (list == nullptr) return 0;
    // The 8 bytes are the sequence delimitation item. Each item then adds 16 around its contents:
    // 8 for the item tag and length, 8 for its delimitation item. Two items of 100 and 50 bytes
    // give 8 + 116 + 66 = 190.
    uint64_t total = 8;
    if (list != nullptr) {
        for (LstNode* node = LIST_First(list); node != nullptr; node = node->next) {
            const DcmSequenceItem* seq = static_cast<const DcmSequenceItem*>(node);
            total += 16 + (seq->object != nullptr ? seq->object->size : 0);
        }
    }
    // The sum is kept in 64 bits so that it cannot wrap, then capped at an even value below
    // 0xFFFFFFFF, which the standard reserves for undefined length.
    return total > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(total);
}

// Allocates an item and, when asked, room for its value in one zeroed block, so a single free
// releases both. A sequence or a value of undefined length gets no room and a null value pointer.
// The value is not copied here; insertNewElement does that.
CONDITION DCM::newElementItem(const DcmElement* element, bool allocateValue,
                              DcmElementItem** item) {
    uint32_t valueBytes = 0;
    if (allocateValue && element->vr != DCM_SQ && element->length != DCM_UNDEFINED_LENGTH) {
        // Room is rounded up to an even size for the pad byte: a length of 5 reserves 6, a length
        // of 6 stays 6.
        valueBytes = element->length + (element->length & 1);
    }
    size_t total = sizeof(DcmElementItem) + valueBytes;
    void* block = std::calloc(1, total);
    if (block == nullptr) {
        *item = nullptr;
        return push(DCM_ELEMENTCREATEFAILED, "newElementItem", DCM_TAG_GROUP(element->tag),
                    DCM_TAG_ELEMENT(element->tag), static_cast<int>(valueBytes));
    }
    verboseLine("(DCM::newElementItem) newElementItem: malloc %u %lu", valueBytes,
                static_cast<unsigned long>(total));
    verboseLine("(DCM::newElementItem) %8lx", reinterpret_cast<unsigned long>(block));
    DcmElementItem* it = new (block) DcmElementItem();
    // This copies the caller's value pointer too; it is replaced below, so the item does not keep
    // pointing at the caller's memory.
    it->element = *element;
    it->byteOrder = DCM_BYTEORDER_LITTLE;
    it->fileOffset = 0;
    it->readPosition = 0;
    it->capacity = valueBytes;
    it->streamLength = element->length;
    it->paddedLength = element->length;
    // The value begins directly behind the item structure, in the extra bytes allocated above.
    it->element.value =
        (allocateValue && element->vr != DCM_SQ && element->length != DCM_UNDEFINED_LENGTH)
            ? static_cast<void*>(reinterpret_cast<unsigned char*>(it + 1))
            : nullptr;
    *item = it;
    return DCM_NORMAL;
}

// Finds the group or inserts a new one, keeping the list in ascending group order. A new group
// starts with a group length element (gggg,0000) if the object keeps them.
CONDITION DCM::findCreateGroup(DcmObject* object, uint16_t group, DcmGroupItem** found) {
    *found = nullptr;
    DcmGroupItem* larger = nullptr;
    for (LstNode* node = LIST_First(object->groups); node != nullptr; node = node->next) {
        DcmGroupItem* g = static_cast<DcmGroupItem*>(node);
        if (g->group == group) {
            LIST_MoveTo(object->groups, g);
            *found = g;
            return DCM_NORMAL;
        }
        // The list is sorted, so the first larger group proves that this one is absent and marks
        // the place to insert before. With groups 0008 and 0028 present, a new 0010 goes in front
        // of 0028; a new 7FE0 finds no larger one and is appended.
        if (g->group > group) {
            larger = g;
            break;
        }
    }
    DcmGroupItem* g = static_cast<DcmGroupItem*>(std::calloc(1, sizeof(DcmGroupItem)));
    if (g == nullptr) {
        return push(DCM_ELEMENTCREATEFAILED, "findCreateGroup", group, 0xFFFF,
                    static_cast<int>(sizeof(DcmGroupItem)));
    }
    new (g) DcmGroupItem();
    g->group = group;
    g->elements = LIST_New();
    if (g->elements == nullptr) {
        std::free(g);
        return push(DCM_LISTFAILURE, "findCreateGroup");
    }
    CONDITION lc;
    if (larger != nullptr) {
        // LIST_InsertAt works relative to the list's current node, so the cursor has to be put on
        // the larger group first.
        LIST_MoveTo(object->groups, larger);
        lc = LIST_InsertAt(object->groups, g, LST_K_BEFORE);
    } else {
        lc = LIST_Append(object->groups, g);
    }
    if (lc != LST_NORMAL) {
        LIST_Free(&g->elements);
        std::free(g);
        return push(DCM_LISTFAILURE, "findCreateGroup");
    }
    LIST_MoveTo(object->groups, g);
    if (object->groupLengths) {
        DcmElement gl{};
        gl.tag = DCM_MAKETAG(group, 0);
        gl.vr = DCM_UL;
        gl.vm = 1;
        gl.length = 4;
        DcmElement lookup = gl;
        if (dictionary_.findElement(&lookup)) std::memcpy(gl.label, lookup.label, sizeof gl.label);
        DcmElementItem* item = nullptr;
        CONDITION c = newElementItem(&gl, true, &item);
        if (c != DCM_NORMAL) return c;
        if (LIST_Append(g->elements, item) != LST_NORMAL) {
            std::free(item);
            return push(DCM_LISTFAILURE, "findCreateGroup");
        }
        // The group length element takes 8 bytes of header and 4 of value. It counts in the
        // object's size but not in the group's baseLength, since a group length covers what
        // follows it.
        object->size += 12;
    }
    *found = g;
    return DCM_NORMAL;
}

// Copies baseLength into the group length element, if the group has one as its first element. It
// has to run after each change of baseLength, or the stored value no longer matches the elements.
void DCM::setGroupLength(DcmGroupItem* group) {
    DcmElementItem* first = LIST_FirstAs<DcmElementItem>(group->elements);
    if (first != nullptr && DCM_TAG_ELEMENT(first->element.tag) == 0 &&
        first->element.value != nullptr && first->element.length == 4) {
        std::memcpy(first->element.value, &group->baseLength, 4);
    }
}

// Copies the element into a new item, pads it to even length, adds it to the sizes and links it in
// ascending element order. For a sequence the list itself is taken over, not copied: after success
// the object frees it, after failure it still belongs to the caller.
CONDITION DCM::insertNewElement(DcmObject* object, DcmGroupItem* group, DcmElement* element) {
    DcmElementItem* item = nullptr;
    CONDITION cond = newElementItem(element, true, &item);
    if (cond != DCM_NORMAL) return cond;
    const uint32_t length = element->length;
    if (element->vr == DCM_SQ) {
        item->element.value = element->value;
        // The sequence is measured now, so its nested objects should be complete before it is
        // added; elements put into them later do not change this object's size.
        item->paddedLength = dcmSequenceSize(static_cast<LST_HEAD>(element->value));
    } else if (length & 1) {
        // DICOM values have even length. Text is padded with a blank and a UID with a NUL; other
        // VRs have no pad defined here and an odd length is refused. "ABC" as LO is stored as "ABC
        // " with paddedLength 4, while element.length stays 3.
        char pad;
        switch (element->vr) {
            case DCM_AE:
            case DCM_AS:
            case DCM_CS:
            case DCM_DA:
            case DCM_DS:
            case DCM_DT:
            case DCM_IS:
            case DCM_LO:
            case DCM_LT:
            case DCM_PN:
            case DCM_SH:
            case DCM_ST:
            case DCM_TM:
                pad = ' ';
                break;
            case DCM_UI:
                pad = '\0';
                break;
            default:
                std::free(item);
                return push(DCM_UNEVENELEMENTLENGTH, DCM_TAG_GROUP(element->tag),
                            DCM_TAG_ELEMENT(element->tag), static_cast<long>(length),
                            "insertNewElement");
        }
        if (element->value != nullptr) std::memcpy(item->element.value, element->value, length);
        static_cast<char*>(item->element.value)[length] = pad;
        item->paddedLength = length + 1;
    } else if (length > 0 && element->value != nullptr) {
        std::memcpy(item->element.value, element->value, length);
    }
    // The 8 bytes are the tag plus the length, or tag, VR and short length. VRs with the long
    // explicit header take 4 bytes more, so they are counted separately below instead of being
    // added here.
    object->size += item->paddedLength + 8;
    updateSpecialElements(object, item);
    group->baseLength += item->paddedLength + 8;
    if (isLongVR(item->element.vr)) {
        group->longVRCount++;
        object->longVRCount++;
    }
    setGroupLength(group);

    DcmElementItem* larger = nullptr;
    for (LstNode* node = LIST_First(group->elements); node != nullptr; node = node->next) {
        DcmElementItem* e = static_cast<DcmElementItem*>(node);
        // Each element of a group item must carry that group's number. On a mismatch the sizes
        // added above are taken back before the item is freed.
        if (DCM_TAG_GROUP(e->element.tag) != group->group) {
            removeAccounting(object, group, item);
            // Drops the reference to the caller's list, which this failed insertion does not take
            // over.
            if (item->element.vr == DCM_SQ) item->element.value = nullptr;
            std::free(item);
            return push(DCM_BADELEMENTINGROUP, DCM_TAG_GROUP(e->element.tag),
                        DCM_TAG_ELEMENT(e->element.tag), group->group, "insertNewElement");
        }
        // The comparison is strict, so an element whose tag is already present goes behind the
        // existing one. Both are kept, and findItem returns the earlier.
        if (DCM_TAG_ELEMENT(e->element.tag) > DCM_TAG_ELEMENT(element->tag)) {
            larger = e;
            break;
        }
    }
    CONDITION lc;
    if (larger != nullptr) {
        LIST_MoveTo(group->elements, larger);
        lc = LIST_InsertAt(group->elements, item, LST_K_BEFORE);
    } else {
        lc = LIST_Append(group->elements, item);
    }
    if (lc != LST_NORMAL) {
        removeAccounting(object, group, item);
        if (item->element.vr == DCM_SQ) item->element.value = nullptr;
        std::free(item);
        return push(DCM_LISTFAILURE, "insertNewElement");
    }
    return DCM_NORMAL;
}

// Undoes the size bookkeeping of insertNewElement for one item. The item must still be allocated,
// because its tag, VR and padded length are read here. An element gggg,0000 leaves baseLength
// alone, as it was not counted there.
void DCM::removeAccounting(DcmObject* object, DcmGroupItem* group, DcmElementItem* item) {
    object->size -= item->paddedLength + 8;
    if (DCM_TAG_ELEMENT(item->element.tag) != 0) group->baseLength -= item->paddedLength + 8;
    if (isLongVR(item->element.vr)) {
        group->longVRCount--;
        object->longVRCount--;
    }
    setGroupLength(group);
}

// An object is a command as long as its elements all lie in group 0000. The first element of
// another group makes it an element list, and a later group 0000 element does not turn it back.
void DCM::updateObjectType(DcmObject* object, const DcmElement* element) {
    const bool command = DCM_TAG_GROUP(element->tag) == 0x0000;
    if (object->type == DcmObjectUnknown) {
        object->type = command ? DcmObjectCommand : DcmObjectElementList;
    } else if (object->type == DcmObjectCommand && !command) {
        object->type = DcmObjectElementList;
    }
}

namespace {

// A text value without its trailing NUL and blank pad.
std::string trimmedText(const void* value, uint32_t length) {
    const char* p = static_cast<const char*>(value);
    while (length > 0 && (p[length - 1] == '\0' || p[length - 1] == ' ')) --length;
    return std::string(p, length);
}

}  // namespace

// Notes in the object the few values that later decoding depends on, such as Bits Allocated for
// swapping pixel data. Elements without a value in memory and sequences are passed over, and
// numbers shorter than their type are ignored.
void DCM::updateSpecialElements(DcmObject* object, DcmElementItem* item) {
    const DcmElement& e = item->element;
    if (e.value == nullptr || e.vr == DCM_SQ) return;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    switch (e.tag) {
        case 0x00020000:
            if (e.length >= 4) {
                std::memcpy(&u32, e.value, 4);
                object->metaGroupLength = u32;
            }
            break;
        case 0x00020010: {
            std::string ts = trimmedText(e.value, e.length);
            int code = dcmTransferSyntaxCode(ts.c_str());
            // A UID without a code of its own, such as that of a compressed syntax, leaves the
            // transfer syntax recorded so far unchanged.
            if (code != 0) object->transferSyntax = code;
            break;
        }
        case 0x00280100:
            if (e.length >= 2) {
                std::memcpy(&u16, e.value, 2);
                object->bitsAllocated = u16;
            }
            break;
        case 0x00280103:
            if (e.length >= 2) {
                std::memcpy(&u16, e.value, 2);
                object->pixelRepresentation = u16;
            }
            break;
        case 0x003A0103: {
            const char* p = static_cast<const char*>(e.value);
            uint32_t n = e.length;
            while (n > 0 && p[n - 1] == ' ') --n;
            // Longer text is cut so that the terminating NUL still fits in the field.
            if (n > sizeof object->waveformInterpretation - 1)
                n = sizeof object->waveformInterpretation - 1;
            std::memcpy(object->waveformInterpretation, p, n);
            object->waveformInterpretation[n] = '\0';
            break;
        }
        default:
            break;
    }
}

// Maps the three uncompressed transfer syntaxes to their option codes and gives 0 for anything
// else. The comparison is exact, so padding has to be trimmed first, as updateSpecialElements
// does.
int dcmTransferSyntaxCode(const char* uid) {
    if (std::strcmp(uid, "1.2.840.10008.1.2") == 0) return DcmOptions::ImplicitLittleEndian;
    if (std::strcmp(uid, "1.2.840.10008.1.2.1") == 0) return DcmOptions::ExplicitLittleEndian;
    if (std::strcmp(uid, "1.2.840.10008.1.2.2") == 0) return DcmOptions::ExplicitBigEndian;
    return 0;
}

// Checks the element against the dictionary, then inserts a copy of it. An existing element of the
// same tag is not replaced; DCM_ModifyElement is the operation for that.
CONDITION DCM::DCM_AddElement(DcmObject** object, const DcmElement* element) {
    CONDITION cond = checkObject(object, "DCM_AddElement");
    if (cond != DCM_NORMAL) return cond;
    if (element == nullptr) return push(DCM_NULLADDRESS, "DCM_AddElement");
    const uint16_t group = DCM_TAG_GROUP(element->tag);
    const uint16_t number = DCM_TAG_ELEMENT(element->tag);
    // Group length elements are created by findCreateGroup and kept up to date by setGroupLength,
    // so a caller may not supply one.
    if (number == 0) return push(DCM_ILLEGALADD, group, number, "DCM_AddElement");

    DcmElement copy = *element;
    DcmElement lookup = *element;
    if (dictionary_.DCM_LookupElement(&lookup) == DCM_NORMAL) {
        std::memcpy(copy.label, lookup.label, sizeof copy.label);
        // The dictionary's VR wins unless it leaves the choice open (DCM_OT, DCM_Contextual), in
        // which case the caller's stays. A caller passing DCM_UK accepts whatever the dictionary
        // says; any other VR must agree with the result. A tag listed as US but given as LO is
        // refused.
        if (lookup.vr != DCM_OT && lookup.vr != DCM_Contextual) copy.vr = lookup.vr;
        if (element->vr != DCM_UK && element->vr != copy.vr) {
            return push(DCM_ILLEGALREPRESENTATION, group, number, "DCM_AddElement");
        }
    } else {
        // A tag missing from the dictionary, a private one for example, is no error here, so the
        // condition pushed by the lookup is taken off again and the caller's description is used
        // as it stands.
        cond_.COND_TakeCondition(false);
        copy = *element;
    }
    copy.label[DCM_LEN_LABEL] = '\0';

    DcmGroupItem* groupItem = nullptr;
    cond = findCreateGroup(*object, group, &groupItem);
    if (cond == DCM_NORMAL) cond = insertNewElement(*object, groupItem, &copy);
    if (cond != DCM_NORMAL) return push(DCM_INSERTFAILED, group, number, "DCM_AddElement");
    updateObjectType(*object, &copy);
    return DCM_NORMAL;
}

// Returns the first element with the tag, or null. When groupOut is given, it is set as soon as
// the group is found, even if the element turns out to be missing, so callers must test the
// returned item and not the group.
DcmElementItem* DCM::findItem(DcmObject* object, uint32_t tag, DcmGroupItem** groupOut) {
    for (LstNode* gn = LIST_First(object->groups); gn != nullptr; gn = gn->next) {
        DcmGroupItem* g = static_cast<DcmGroupItem*>(gn);
        if (g->group != DCM_TAG_GROUP(tag)) continue;
        if (groupOut != nullptr) *groupOut = g;
        for (LstNode* en = LIST_First(g->elements); en != nullptr; en = en->next) {
            DcmElementItem* item = static_cast<DcmElementItem*>(en);
            if (item->element.tag == tag) return item;
        }
        return nullptr;
    }
    return nullptr;
}

// Removes the first element with the tag; further copies stay. The group item remains in the list
// even when its last element goes.
CONDITION DCM::DCM_RemoveElement(DcmObject** object, uint32_t tag) {
    CONDITION cond = checkObject(object, "DCM_RemoveElement");
    if (cond != DCM_NORMAL) return cond;
    DcmGroupItem* group = nullptr;
    DcmElementItem* item = findItem(*object, tag, &group);
    if (item == nullptr) {
        return push(DCM_ELEMENTNOTFOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                    "DCM_RemoveElement");
    }
    LIST_MoveTo(group->elements, item);
    LIST_RemoveCurrent(group->elements, LST_K_AFTER);
    // This comes after the unlinking, so that setGroupLength looks at the elements that remain,
    // and before freeItem, because it reads the item.
    removeAccounting(*object, group, item);
    freeItem(item);
    return DCM_NORMAL;
}

// Reverses the bytes within each whole unit and leaves a remainder alone: 7 bytes with unit 2 swap
// three pairs and keep the last byte. The unit must be above 0, or the loop would not advance;
// callers here test for more than 1.
void dcmSwapUnits(unsigned char* p, uint32_t count, int unit) {
    for (uint32_t i = 0; i + unit <= count; i += unit) {
        for (int a = 0, b = unit - 1; a < b; ++a, --b) {
            unsigned char t = p[i + a];
            p[i + a] = p[i + b];
            p[i + b] = t;
        }
    }
}

// Gives the width in which a value's bytes are swapped, or 0 when its order does not matter, as
// for text and byte data. AT gives 2 because a tag is two 16-bit numbers, not one 32-bit number.
int dcmSwapUnit(int vr, uint32_t tag, uint16_t bitsAllocated) {
    switch (vr) {
        case DCM_AT:
        case DCM_SS:
        case DCM_US:
            return 2;
        case DCM_OW:
            // Pixel data are swapped as 16-bit words when Bits Allocated is 16; with any other
            // value, including one not recorded yet, they are handed out as stored.
            if (tag == DCM_PIXELDATA && bitsAllocated != 16) return 0;
            return 2;
        case DCM_SL:
        case DCM_UL:
        case DCM_FL:
            return 4;
        case DCM_OF:
        case DCM_OL:
            return 4;
        case DCM_FD:
        case DCM_OD:
        case DCM_OV:
        case DCM_SV:
        case DCM_UV:
            return 8;
        default:
            return 0;
    }
}

// Turns tags as a stream holds them, group first and then element, into 32-bit values in the
// machine's own order. The little-endian bytes 28 00 10 00 give group 0028 and element 0010, hence
// 0x00280010. Swapping alone would not do, since the stream puts the group first in either byte
// order.
void dcmTagsFromStream(unsigned char* p, uint32_t count, bool bigEndian) {
    for (uint32_t i = 0; i + 4 <= count; i += 4) {
        uint16_t group, element;
        if (bigEndian) {
            group = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
            element = static_cast<uint16_t>(p[i + 2] << 8 | p[i + 3]);
        } else {
            group = static_cast<uint16_t>(p[i + 1] << 8 | p[i]);
            element = static_cast<uint16_t>(p[i + 3] << 8 | p[i + 2]);
        }
        uint32_t tag = DCM_MAKETAG(group, element);
        std::memcpy(p + i, &tag, 4);
    }
}

CONDITION DCM::DCM_RemoveGroup(DcmObject** object, uint16_t group) {
    CONDITION cond = checkObject(object, "DCM_RemoveGroup");
    if (cond != DCM_NORMAL) return cond;
    // The tags are collected first because removal frees the nodes this loop walks over. A tag
    // present twice is listed twice, and each removal takes one copy. A group that is absent
    // counts as success.
    std::vector<uint32_t> tags;
    for (LstNode* g = LIST_First((*object)->groups); g != nullptr; g = g->next) {
        DcmGroupItem* item = static_cast<DcmGroupItem*>(g);
        if (item->group != group) continue;
        for (LstNode* e = LIST_First(item->elements); e != nullptr; e = e->next)
            tags.push_back(static_cast<DcmElementItem*>(e)->element.tag);
    }
    for (uint32_t tag : tags) {
        cond = DCM_RemoveElement(object, tag);
        if (cond != DCM_NORMAL) return cond;
    }
    return DCM_NORMAL;
}

// Copies a value into the caller's buffer, from memory or from the file. On entry element->length
// is the size of that buffer. Each call starts at the beginning of the value; a value that does
// not fit is cut and reported as DCM_GETINCOMPLETE without a pushed condition. A 10-byte value
// read into 4 bytes returns 4 bytes and that code.
CONDITION DCM::DCM_GetElementValue(DcmObject** object, DcmElement* element,
                                   uint32_t* returnedLength, uint32_t* nextOffset) {
    CONDITION cond = checkObject(object, "DCM_GetElementValue");
    if (cond != DCM_NORMAL) return cond;
    DcmObject* obj = *object;
    DcmElementItem* item = findItem(obj, element->tag, nullptr);
    if (item == nullptr) {
        return push(DCM_ELEMENTNOTFOUND, DCM_TAG_GROUP(element->tag), DCM_TAG_ELEMENT(element->tag),
                    "DCM_GetElementValue");
    }
    if (element->vr == DCM_SQ || item->element.vr == DCM_SQ) {
        return push(DCM_CANNOTGETSEQUENCEVALUE, element->tag, "DCM_GetElementValue");
    }
    // An encapsulated value (undefined length) is handed out as the raw fragment stream.
    const uint32_t valueLength =
        item->element.length == DCM_UNDEFINED_LENGTH ? item->streamLength : item->element.length;
    uint32_t count = valueLength < element->length ? valueLength : element->length;
    unsigned char* out = static_cast<unsigned char*>(element->value);
    if (count > 0 && out == nullptr) return push(DCM_NULLADDRESS, "DCM_GetElementValue");
    const int unit = dcmSwapUnit(item->element.vr, item->element.tag, obj->bitsAllocated);
    if (item->element.value != nullptr) {
        if (count > 0) std::memcpy(out, item->element.value, count);
        if (item->byteOrder == DCM_BYTEORDER_BIG && unit > 1) dcmSwapUnits(out, count, unit);
    } else if (count > 0) {
        // pread takes the offset as an argument and leaves the descriptor's position alone, so
        // reads do not depend on each other's order. Without an open file the result is -1, and a
        // short read counts as failure too.
        ssize_t got = obj->fd >= 0 ? ::pread(obj->fd, out, count, item->fileOffset) : -1;
        if (got != static_cast<ssize_t>(count)) {
            return push(DCM_FILEACCESSERROR, obj->fileName, "DCM_GetElementValue");
        }
        // Tags need their two halves joined as well as put in machine order, so they are converted
        // for little-endian streams too.
        if (item->element.vr == DCM_AT) {
            dcmTagsFromStream(out, count, item->byteOrder == DCM_BYTEORDER_BIG);
        } else if (item->byteOrder == DCM_BYTEORDER_BIG && unit > 1) {
            dcmSwapUnits(out, count, unit);
        }
    }
    if (returnedLength != nullptr) *returnedLength = count;
    if (nextOffset != nullptr) *nextOffset = count;
    return count < valueLength ? DCM_GETINCOMPLETE : DCM_NORMAL;
}

// Reports the length without the pad byte. For an encapsulated value this is DCM_UNDEFINED_LENGTH,
// not the size of the fragment stream.
CONDITION DCM::DCM_GetElementSize(DcmObject** object, uint32_t tag, uint32_t* size) {
    CONDITION cond = checkObject(object, "DCM_GetElementSize");
    if (cond != DCM_NORMAL) return cond;
    DcmElementItem* item = findItem(*object, tag, nullptr);
    if (item == nullptr) {
        return push(DCM_ELEMENTNOTFOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                    "DCM_GetElementSize");
    }
    *size = item->element.length;
    return DCM_NORMAL;
}

CONDITION DCM::DCM_GetObjectSize(DcmObject** object, uint32_t* size) {
    CONDITION cond = checkObject(object, "DCM_GetObjectSize");
    if (cond != DCM_NORMAL) return cond;
    *size = (*object)->size;
    return DCM_NORMAL;
}

CONDITION DCM::modifyOne(DcmObject** object, const DcmElement* element) {
    // Every copy goes, so that the object holds exactly one element of the tag afterwards.
    while (findItem(*object, element->tag, nullptr) != nullptr) {
        DCM_RemoveElement(object, element->tag);
    }
    DcmElement copy = *element;
    // For text the caller's length is ignored and measured instead, so the value must end with a
    // NUL. A null pointer stores an empty element.
    if (support_.isStringVR(copy.vr)) {
        copy.length = copy.value != nullptr
                          ? static_cast<uint32_t>(std::strlen(static_cast<const char*>(copy.value)))
                          : 0;
    }
    return DCM_AddElement(object, &copy);
}

// Replaces or adds the plain elements first, then those flagged elements whose bit is set in the
// caller's flag word. It stops at the first failure; changes made up to then stay, and updateCount
// tells how many there were.
CONDITION DCM::DCM_ModifyElement(DcmObject** object, DcmElement* elements, int count,
                                 DcmFlaggedElement* flagged, int flaggedCount, int* updateCount) {
    CONDITION cond = checkObject(object, "DCM_ModifyElement");
    if (cond != DCM_NORMAL) return cond;
    int updated = 0;
    for (int i = 0; i < count; ++i) {
        cond = modifyOne(object, &elements[i]);
        if (cond != DCM_NORMAL) {
            if (updateCount != nullptr) *updateCount = updated;
            return cond;
        }
        ++updated;
    }
    for (int i = 0; i < flaggedCount; ++i) {
        if (flagged[i].flagAddress == nullptr || (*flagged[i].flagAddress & flagged[i].flag) == 0) {
            continue;
        }
        cond = modifyOne(object, &flagged[i].e);
        if (cond != DCM_NORMAL) {
            if (updateCount != nullptr) *updateCount = updated;
            return cond;
        }
        ++updated;
    }
    if (updateCount != nullptr) *updateCount = updated;
    return DCM_NORMAL;
}

// Reads one value and, for text, ends it with a NUL and strips trailing blanks. The NUL may land
// at index element->length, so a text buffer needs one byte more than the length it states. "ABC "
// arrives with got 4 and ends as "ABC".
CONDITION DCM::parseOne(DcmObject** object, DcmElement* element) {
    uint32_t got = 0;
    CONDITION cond = DCM_GetElementValue(object, element, &got, nullptr);
    if (cond != DCM_NORMAL) return cond;
    if (support_.isStringVR(element->vr) && element->value != nullptr) {
        char* text = static_cast<char*>(element->value);
        text[got] = '\0';
        while (got > 0 && text[got - 1] == ' ') text[--got] = '\0';
    }
    return DCM_NORMAL;
}

// Fills the caller's structures from the object. The elements in the first list are required: the
// first one that is missing or does not fit its buffer ends the parse with its condition. Flagged
// ones are optional, and the flag word shows which were found.
CONDITION DCM::DCM_ParseObject(DcmObject** object, DcmElement* elements, int count,
                               DcmFlaggedElement* flagged, int flaggedCount, int* parseCount) {
    CONDITION cond = checkObject(object, "DCM_ParseObject");
    if (cond != DCM_NORMAL) return cond;
    int parsed = 0;
    for (int i = 0; i < count; ++i) {
        cond = parseOne(object, &elements[i]);
        if (cond != DCM_NORMAL) {
            if (parseCount != nullptr) *parseCount = parsed;
            return cond;
        }
        ++parsed;
    }
    for (int i = 0; i < flaggedCount; ++i) {
        // A missing optional element only skips it, before the lookup would format a
        // condition for it (a command lacks most of them).
        if (findItem(*object, flagged[i].e.tag, nullptr) == nullptr) continue;
        // The depth is noted so that just the conditions pushed by this element are dropped, and
        // those already on the stack before it survive.
        const int depthBefore = ConditionClass::depth();
        cond = parseOne(object, &flagged[i].e);
        if (cond != DCM_NORMAL) {
            // An element that cannot be read is skipped as well: drop what it pushed.
            while (ConditionClass::depth() > depthBefore) cond_.COND_TakeCondition(false);
            continue;
        }
        // The bit is added with OR, so several elements can share one flag word. Bits are not
        // cleared here; the caller has to zero the word before parsing.
        if (flagged[i].flagAddress != nullptr) *flagged[i].flagAddress |= flagged[i].flag;
        ++parsed;
    }
    if (parseCount != nullptr) *parseCount = parsed;
    return DCM_NORMAL;
}

// Joins the strings of a list into one value and adds it under the template's tag and VR; the
// template's own value and length are not used. The offset tells DCM_ListToString where the text
// lies in each node.
CONDITION DCM::addListElement(DcmObject** object, const DcmElement* templ, LST_HEAD list,
                              size_t offset) {
    CONDITION cond = checkObject(object, "addListElement");
    if (cond != DCM_NORMAL) return cond;
    char* text = nullptr;
    cond = support_.DCM_ListToString(list, offset, &text);
    if (cond != DCM_NORMAL) return cond;
    DcmElement e = *templ;
    e.value = text;
    e.length = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
    cond = DCM_AddElement(object, &e);
    // DCM_AddElement has copied the text into its own item, so the joined string can go whether or
    // not the addition succeeded.
    std::free(text);
    return cond;
}

// Tells where the pixel data lie in the file, so that a caller can read them without loading the
// value. Pixel data held in memory, or an object without an open file, are reported as not found.
CONDITION DCM::DCM_GetPixelDataLocation(DcmObject** object, DcmPixelDataLocation* location) {
    CONDITION cond = checkObject(object, "DCM_GetPixelDataLocation");
    if (cond != DCM_NORMAL) return cond;
    DcmElementItem* item = findItem(*object, DCM_PIXELDATA, nullptr);
    if (item == nullptr || item->element.value != nullptr || (*object)->fd < 0) {
        return push(DCM_ELEMENTNOTFOUND, 0x7FE0, 0x0010, "DCM_GetPixelDataLocation");
    }
    location->fileOffset = item->fileOffset;
    // For encapsulated pixel data length is DCM_UNDEFINED_LENGTH and streamLength gives the bytes
    // to read.
    location->length = item->element.length;
    location->streamLength = item->streamLength;
    location->vr = item->element.vr;
    location->byteOrder = item->byteOrder;
    location->bitsAllocated = (*object)->bitsAllocated;
    // The descriptor is passed on without being duplicated, so it is still the object's own and
    // must not be closed by the caller. Objects that are not inflated give -1.
    location->copyFd = (*object)->inflated ? (*object)->fd : -1;
    return DCM_NORMAL;
}
