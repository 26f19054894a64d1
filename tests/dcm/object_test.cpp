// The object model: create, add, remove, get, modify, parse, close.
#include "dcm_fixture.h"

namespace {

using ObjectTest = DcmTest;

// Sum of paddedLength + 8 over the group's elements other than its group length.
uint32_t sumOfGroup(DcmGroupItem* g) {
    uint32_t sum = 0;
    for (LstNode* n = LIST_First(g->elements); n; n = n->next) {
        DcmElementItem* it = static_cast<DcmElementItem*>(n);
        // The low 16 bits of a tag are the element number, and 0 there marks the group length,
        // which does not count itself. The 8 is the implicit VR header, a four-byte tag and a
        // four-byte length.
        if ((it->element.tag & 0xffff) != 0) sum += it->paddedLength + 8;
    }
    return sum;
}

TEST_F(ObjectTest, GroupLengthFollowsAddsAndRemoves) {
    DcmObject* o = create();
    ASSERT_EQ(addText(&o, 0x00100020, DCM_LO, "12345"), DCM_NORMAL);
    ASSERT_EQ(addText(&o, 0x00100010, DCM_PN, "DOE^JOHN"), DCM_NORMAL);
    ASSERT_EQ(addText(&o, 0x00080060, DCM_CS, "CT"), DCM_NORMAL);
    DcmGroupItem* g = group(o, 0x0010);
    ASSERT_NE(g, nullptr);
    DcmElementItem* first = LIST_FirstAs<DcmElementItem>(g->elements);
    EXPECT_EQ(first->element.tag, 0x00100000u);
    EXPECT_EQ(first->element.vr, DCM_UL);
    EXPECT_EQ(ul(&o, 0x00100000), sumOfGroup(g));
    // "12345" has five bytes and is padded to 6, "DOE^JOHN" has an even 8, so the length is 14 +
    // 16 = 30. The literal guards against sumOfGroup and the object going wrong together.
    EXPECT_EQ(ul(&o, 0x00100000), (6u + 8) + (8 + 8));
    // Elements in ascending order after the group length.
    EXPECT_EQ(static_cast<DcmElementItem*>(first->next)->element.tag, 0x00100010u);
    EXPECT_EQ(dcm->DCM_RemoveElement(&o, 0x00100010), DCM_NORMAL);
    EXPECT_EQ(ul(&o, 0x00100000), sumOfGroup(g));
    // The name took 8 + 8 with it, leaving 30 - 16 = 14. The pointer g is still good because the
    // group keeps its other element.
    EXPECT_EQ(g->baseLength, 14u);
    // Object size: two group lengths (12 each) and the remaining two elements.
    uint32_t size = 0;
    EXPECT_EQ(dcm->DCM_GetObjectSize(&o, &size), DCM_NORMAL);
    // Groups 0008 and 0010 each carry a UL group length of 8 + 4 = 12 bytes. The padded "12345"
    // gives 8 + 6 = 14 and "CT" gives 8 + 2 = 10, so the total is 48.
    EXPECT_EQ(size, 12u + 12 + 14 + 10);
    EXPECT_EQ(dcm->DCM_CloseObject(&o), DCM_NORMAL);
    EXPECT_EQ(o, nullptr);

    DcmObject* bare = create(DcmOptions::ImplicitLittleEndian | DcmOptions::OmitGroupLengths);
    addText(&bare, 0x00100020, DCM_LO, "1");
    EXPECT_EQ(LIST_FirstAs<DcmElementItem>(group(bare, 0x0010)->elements)->element.tag,
              0x00100020u);
    dcm->DCM_CloseObject(&bare);
}

TEST_F(ObjectTest, AddRefusalsAndDictionaryVR) {
    DcmObject* o = create();
    // Group lengths belong to the object, which keeps them up to date on adds and removes, so a
    // caller may not add one.
    EXPECT_EQ(addUL(&o, 0x00100000, 5), DCM_ILLEGALADD);
    EXPECT_EQ(ConditionClass::textAt(0),
              "DCM attempt to add illegal element: 10 0 in DCM_AddElement");
    ConditionClass::clearForTest();

    // Unknown tag: the caller's VR, no condition left.
    EXPECT_EQ(addText(&o, 0x00091010, DCM_LO, "PRIVATE1"), DCM_NORMAL);
    EXPECT_EQ(ConditionClass::depth(), 0);
    EXPECT_EQ(item(o, 0x00091010)->element.vr, DCM_LO);

    // UK asks for the dictionary's VR; a wrong VR is refused.
    EXPECT_EQ(addText(&o, 0x00100010, DCM_UK, "A^B "), DCM_NORMAL);
    EXPECT_EQ(item(o, 0x00100010)->element.vr, DCM_PN);
    EXPECT_STREQ(item(o, 0x00100010)->element.label, "PAT Patient Name");
    EXPECT_EQ(addText(&o, 0x00100010, DCM_CS, "XY"), DCM_ILLEGALREPRESENTATION);
    EXPECT_EQ(
        ConditionClass::textAt(0),
        "DCM Caller specified illegal representation for element (0010 0010) in DCM_AddElement");
    ConditionClass::clearForTest();

    // Odd lengths: text VRs padded, binary refused.
    ASSERT_EQ(addText(&o, 0x00080090, DCM_PN, "ABC"), DCM_NORMAL);
    EXPECT_EQ(item(o, 0x00080090)->paddedLength, 4u);
    EXPECT_EQ(std::string(static_cast<char*>(item(o, 0x00080090)->element.value), 4), "ABC ");
    // A UI value is padded with NUL where the PN above gets a blank: five bytes become six. The
    // expected string needs its explicit count, since a plain literal would stop at the NUL.
    ASSERT_EQ(addText(&o, 0x00080018, DCM_UI, "1.2.3"), DCM_NORMAL);
    EXPECT_EQ(std::string(static_cast<char*>(item(o, 0x00080018)->element.value), 6),
              std::string("1.2.3\0", 6));
    const unsigned char three[3] = {1, 2, 3};
    EXPECT_EQ(addBinary(&o, 0x00280010, DCM_US, three, 3), DCM_INSERTFAILED);
    // Two conditions are stacked, with the cause at index 0, while the call returns
    // DCM_INSERTFAILED. A pad byte would alter binary data, so nothing is added.
    ASSERT_EQ(ConditionClass::depth(), 2);
    EXPECT_EQ(ConditionClass::conditionAt(0), DCM_UNEVENELEMENTLENGTH);
    EXPECT_EQ(item(o, 0x00280010), nullptr);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ObjectTest, DuplicatesAndModify) {
    DcmObject* o = create();
    addText(&o, 0x00100020, DCM_LO, "FIRST ");
    addText(&o, 0x00100020, DCM_LO, "SECOND");
    EXPECT_EQ(LIST_Size(group(o, 0x0010)->elements), 3);  // group length and two copies
    EXPECT_EQ(value(&o, 0x00100020), "FIRST ");

    char text[] = "NEW";
    DcmElement e{};
    e.tag = 0x00100020;
    e.vr = DCM_LO;
    e.length = 99;  // replaced by the text length
    e.value = text;
    uint32_t flags = 0x4;
    char flaggedText[] = "FLAG";
    DcmFlaggedElement f[2] = {};
    f[0].e.tag = 0x00100010;
    f[0].e.vr = DCM_PN;
    f[0].e.value = flaggedText;
    // For a modify the flag is input: 0x4 is set in flags, so this entry is used, while 0x8 & 0x4
    // is 0 and the second entry is passed over.
    f[0].flag = 0x4;
    f[0].flagAddress = &flags;
    f[1].e.tag = 0x00100030;
    f[1].e.vr = DCM_DA;
    f[1].e.value = flaggedText;
    f[1].flag = 0x8;  // not set: left alone
    f[1].flagAddress = &flags;
    int updated = -1;
    ASSERT_EQ(dcm->DCM_ModifyElement(&o, &e, 1, f, 2, &updated), DCM_NORMAL);
    // One plain and one flagged element. The name was not in the object before, so a modify also
    // adds what is absent, and does so without leaving a condition.
    EXPECT_EQ(updated, 2);
    int copies = 0;
    for (LstNode* n = LIST_First(group(o, 0x0010)->elements); n; n = n->next) {
        copies += static_cast<DcmElementItem*>(n)->element.tag == 0x00100020;
    }
    // The modify replaced both earlier copies with one element, not just the first one found.
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(value(&o, 0x00100020), "NEW");
    EXPECT_EQ(value(&o, 0x00100010), "FLAG");
    EXPECT_EQ(value(&o, 0x00100030), "<missing>");
    EXPECT_EQ(ConditionClass::depth(), 0);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ObjectTest, GetValueParseAndSizes) {
    DcmObject* o = create();
    addText(&o, 0x00081030, DCM_LO, "0123456789");
    addText(&o, 0x00080060, DCM_CS, "CT  ");
    char small[4];
    DcmElement e{};
    e.tag = 0x00081030;
    e.vr = DCM_LO;
    // Here length is the room in the buffer: 4 of the 10 bytes fit, so the call gives a part and
    // next tells where the rest begins.
    e.length = sizeof small;
    e.value = small;
    uint32_t got = 0, next = 0;
    EXPECT_EQ(dcm->DCM_GetElementValue(&o, &e, &got, &next), DCM_GETINCOMPLETE);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(next, 4u);
    EXPECT_EQ(std::string(small, 4), "0123");
    EXPECT_EQ(ConditionClass::depth(), 0);  // the warning is returned, not pushed

    char modality[17] = {};
    DcmElement p{};
    p.tag = 0x00080060;
    p.vr = DCM_CS;
    p.length = 16;
    p.value = modality;
    int parsed = 0;
    EXPECT_EQ(dcm->DCM_ParseObject(&o, &p, 1, nullptr, 0, &parsed), DCM_NORMAL);
    // The stored value is "CT  "; the parse strips the trailing blanks and leaves a terminated
    // text.
    EXPECT_STREQ(modality, "CT");
    EXPECT_EQ(parsed, 1);

    // A missing flagged element is skipped without a trace; a missing plain one fails.
    uint32_t flags = 0;
    DcmFlaggedElement f{};
    f.e.tag = 0x00100010;
    f.e.vr = DCM_PN;
    f.e.length = 16;
    f.e.value = modality;
    f.flag = 1;
    f.flagAddress = &flags;
    EXPECT_EQ(dcm->DCM_ParseObject(&o, nullptr, 0, &f, 1, &parsed), DCM_NORMAL);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(ConditionClass::depth(), 0);
    p.tag = 0x00100010;
    EXPECT_EQ(dcm->DCM_ParseObject(&o, &p, 1, nullptr, 0, nullptr), DCM_ELEMENTNOTFOUND);
    EXPECT_EQ(ConditionClass::textAt(0),
              "Requested element (10 10) not found in DCM_GetElementValue");
    ConditionClass::clearForTest();

    uint32_t size = 0;
    EXPECT_EQ(dcm->DCM_GetElementSize(&o, 0x00081030, &size), DCM_NORMAL);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(dcm->DCM_GetElementSize(&o, 0x00081031, &size), DCM_ELEMENTNOTFOUND);
    EXPECT_EQ(dcm->DCM_RemoveElement(&o, 0x00209999), DCM_ELEMENTNOTFOUND);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ObjectTest, ObjectTypeAndSpecialElements) {
    DcmObject* o = create();
    EXPECT_EQ(o->type, DcmObjectUnknown);
    addUS(&o, 0x00000100, 0x0030);
    EXPECT_EQ(o->type, DcmObjectCommand);
    addText(&o, 0x00080016, DCM_UI, "1.2");
    // A command group on its own makes the object a command; an element of another group then
    // turns it into a plain element list.
    EXPECT_EQ(o->type, DcmObjectElementList);
    addUS(&o, 0x00280100, 8);
    addUS(&o, 0x00280103, 1);
    addText(&o, 0x003A0103, DCM_CS, "SS  ");
    addText(&o, 0x00020010, DCM_UI, "1.2.840.10008.1.2.1");
    // These fields are filled as elements are added, so they can be read without a lookup; the CS
    // value loses its padding blanks on the way.
    EXPECT_EQ(o->bitsAllocated, 8);
    EXPECT_EQ(o->pixelRepresentation, 1);
    EXPECT_STREQ(o->waveformInterpretation, "SS");
    EXPECT_EQ(o->transferSyntax, 4);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ObjectTest, NullAndIllegalObjects) {
    DcmObject* o = nullptr;
    EXPECT_EQ(addText(&o, 0x00100010, DCM_PN, "X"), DCM_NULLOBJECT);
    EXPECT_EQ(ConditionClass::textAt(0), "NULL object passed to routine DCM_AddElement");
    EXPECT_EQ(dcm->DCM_CloseObject(&o), DCM_NULLOBJECT);
    EXPECT_EQ(dcm->DCM_CreateObject(nullptr, 0), DCM_OBJECTCREATEFAILED);
    // A zero-filled object that DCM_CreateObject never set up must be refused. Earlier conditions
    // are still stacked, so the newest is read at depth - 1, not at 0.
    DcmObject fake{};
    DcmObject* f = &fake;
    EXPECT_EQ(dcm->DCM_DumpElements(&f, 0, 0, 0), DCM_ILLEGALOBJECT);
    EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1),
              "Illegal object passed to routine DCM_DumpElements");
}

TEST_F(ObjectTest, CloseFreesNestedSequences) {
    // Two items, each holding a sequence of one item: five objects in all. ASan checks
    // that everything is freed.
    auto leaf = [&](const char* id) {
        DcmObject* l = create();
        addText(&l, 0x00081150, DCM_UI, id);
        return l;
    };
    DcmObject* a = create();
    addSequence(&a, 0x00081140, {leaf("1.1")});
    DcmObject* b = create();
    addSequence(&b, 0x00081140, {leaf("1.2")});
    DcmObject* top = create();
    // The sequence takes over its items: a, b and the leaves are not closed here, and closing top
    // must free them. Closing them as well would free them twice.
    ASSERT_EQ(addSequence(&top, 0x00081115, {a, b}), DCM_NORMAL);
    EXPECT_EQ(items(top, 0x00081115).size(), 2u);
    EXPECT_EQ(group(top, 0x0008)->longVRCount, 1);
    DcmElement e{};
    e.tag = 0x00081115;
    e.vr = DCM_SQ;
    EXPECT_EQ(dcm->DCM_GetElementValue(&top, &e, nullptr, nullptr), DCM_CANNOTGETSEQUENCEVALUE);
    ConditionClass::clearForTest();
    // Verbose has to be on before the close, which writes the lines checked below; tags are logged
    // in hex without leading zeros.
    dcm->setVerbose(true);
    EXPECT_EQ(dcm->DCM_CloseObject(&top), DCM_NORMAL);
    EXPECT_TRUE(logHas("(DCM::DCM_CloseObject) Starting DCM_CloseObject"));
    EXPECT_TRUE(logHas("(DCM::DCM_CloseObject) group 8"));
    EXPECT_TRUE(logHas("(DCM::DCM_CloseObject) Element 81115"));
}

TEST_F(ObjectTest, AddListElementJoinsTexts) {
    struct Node : LstNode {
        char text[65];
    };
    Node n[2];
    std::strcpy(n[0].text, "1.2.840.10008.5.1.4.1.1.2");
    std::strcpy(n[1].text, "1.2.840.10008.5.1.4.1.1.4");
    LST_HEAD list = LIST_New();
    LIST_Append(list, &n[0]);
    LIST_Append(list, &n[1]);
    DcmObject* o = create();
    DcmElement t{};
    t.tag = 0x00080016;
    t.vr = DCM_UI;
    // addListElement is given only LstNode entries, so it finds each text by a byte offset. The
    // offset has to be measured from the LstNode base, as that is what the list links.
    const size_t offset =
        static_cast<size_t>(n[0].text - reinterpret_cast<char*>(static_cast<LstNode*>(&n[0])));
    ASSERT_EQ(dcm->addListElement(&o, &t, list, offset), DCM_NORMAL);
    EXPECT_EQ(value(&o, 0x00080016),
              std::string("1.2.840.10008.5.1.4.1.1.2\\1.2.840.10008.5.1.4.1.1.4"));
    dcm->DCM_CloseObject(&o);
    // The nodes are on the stack, so they are taken off the list, not deleted, before the head is
    // freed.
    while (LIST_TakeFirst(list)) {
    }
    LIST_Free(&list);
}

}  // namespace
