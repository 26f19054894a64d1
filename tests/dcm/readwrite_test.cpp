// The writer and both readers: layouts, round trips, and hostile or malformed input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "dcm_fixture.h"

namespace {

// Checks the writer and both readers, from memory and from a file, against streams built by hand
// with Bytes. The first tests fix the exported layout, then objects are sent through export and
// import in several byte orders, and the later ones feed in files, damaged streams and unusual
// encodings. A test usually builds or imports an object, compares bytes or values, and closes it.
// Since conditions pile up on a shared stack, tests clear it before they look at index 0.
class ReadWriteTest : public DcmFileTest {};

// Encodes a number as the two bytes of a little-endian value, to be passed as the text of an
// element.
std::string u16le(uint16_t v) { return Bytes().u16(v).s; }
std::string u32le(uint32_t v) { return Bytes().u32(v).s; }

TEST_F(ReadWriteTest, CommandObjectExportsGroupLengthFirst) {
    DcmObject* o = create();
    addText(&o, 0x00000002, DCM_UI, "1.2.840.10008.1.1");  // odd: padded with NUL
    addUS(&o, 0x00000100, 0x0030);
    addUS(&o, 0x00000110, 7);
    addUS(&o, 0x00000800, 0x0101);
    std::string out;
    ASSERT_EQ(exportBytes(&o, DcmOptions::ImplicitLittleEndian, &out), DCM_NORMAL);
    Bytes expect;
    // The group length counts what follows its own element: 8 + 18 for the padded UID, and 8 + 2
    // for each of the three US elements, which makes 56. The UID needs the explicit size 18
    // because a plain literal would stop at the NUL.
    expect.el(0x00000000, u32le(18 + 8 + 3 * 10))
        .el(0x00000002, std::string("1.2.840.10008.1.1\0", 18))
        .el(0x00000100, u16le(0x30))
        .el(0x00000110, u16le(7))
        .el(0x00000800, u16le(0x101));
    EXPECT_EQ(out, expect.s);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReadWriteTest, DataSetGroupLengthsAreNotWrittenAndExplicitHeaders) {
    DcmObject* o = create();
    addText(&o, 0x00080060, DCM_CS, "CT");
    addText(&o, 0x00100010, DCM_PN, "ABC");
    const unsigned char ob[2] = {1, 2};
    addBinary(&o, 0x00091001, DCM_OB, ob, 2);
    DcmObject* it = create();
    addUS(&it, 0x00280010, 512);
    // Added last, yet expected between groups 0008 and 0009 below: the object keeps its elements
    // in ascending tag order whatever the order of adding.
    addSequence(&o, 0x00081140, {it});
    std::string out;
    ASSERT_EQ(exportBytes(&o, DcmOptions::ImplicitLittleEndian, &out), DCM_NORMAL);
    // Group lengths are written for the command group in the test above, but not for data set
    // groups.
    EXPECT_EQ(out.find(Bytes().tag(0x00080000).s), std::string::npos);
    EXPECT_EQ(out.find(Bytes().tag(0x00100000).s), std::string::npos);
    // PN "ABC" goes out with length 4.
    EXPECT_NE(out.find(Bytes().el(0x00100010, "ABC ").s), std::string::npos);

    ASSERT_EQ(exportBytes(&o, DcmOptions::ExplicitLittleEndian, &out), DCM_NORMAL);
    // The sequence is spelled out by hand because ex() writes the real length, while the writer
    // gives the sequence and its item an undefined length and closes each with a delimiter of
    // length 0.
    Bytes expect;
    expect.ex(0x00080060, "CS", "CT")
        .tag(0x00081140)
        .raw("SQ")
        .u16(0)
        .u32(0xFFFFFFFF)
        .tag(0xFFFEE000)
        .u32(0xFFFFFFFF)
        .ex(0x00280010, "US", u16le(512))
        .tag(0xFFFEE00D)
        .u32(0)
        .tag(0xFFFEE0DD)
        .u32(0)
        .ex(0x00091001, "OB", std::string("\1\2", 2))
        .ex(0x00100010, "PN", "ABC ");
    EXPECT_EQ(out, expect.s);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReadWriteTest, SequenceOfTwoItemsLayout) {
    DcmObject* a = create();
    addText(&a, 0x00081150, DCM_UI, "1.2");
    DcmObject* b = create();
    addText(&b, 0x00081150, DCM_UI, "1.3");
    DcmObject* o = create();
    addSequence(&o, 0x00081140, {a, b});
    std::string out;
    int calls = 0;
    // The whole stream is 72 bytes and would fit into the 1024-byte buffer at once, so the number
    // of calls below comes from the sequence structure and not from a full buffer.
    ASSERT_EQ(exportBytes(&o, DcmOptions::ImplicitLittleEndian, &out, 1024, &calls), DCM_NORMAL);
    Bytes expect;
    expect.tag(0x00081140).u32(0xFFFFFFFF);
    // Each literal carries its own NUL pad. It is copied with the size 4, since a conversion from
    // a plain pointer would drop the pad.
    for (const char* uid : {"1.2\0", "1.3\0"}) {
        expect.tag(0xFFFEE000)
            .u32(0xFFFFFFFF)
            .el(0x00081150, std::string(uid, 4))
            .tag(0xFFFEE00D)
            .u32(0);
    }
    expect.tag(0xFFFEE0DD).u32(0);
    EXPECT_EQ(out, expect.s);
    EXPECT_EQ(calls, 4);  // after the SQ header, after each item, and the last buffer
    dcm->DCM_CloseObject(&o);
}

// An SQ element added without a list is an empty sequence: written zero-length (no
// delimiter) and read back as a sequence of no items.
TEST_F(ReadWriteTest, EmptySequenceIsWrittenZeroLength) {
    for (const bool explicitVR : {false, true}) {
        SCOPED_TRACE(explicitVR ? "explicit" : "implicit");
        DcmObject* o = create();
        DcmElement e{};
        // Only tag and VR are set: e{} leaves the length 0 and the value null, which is the case
        // under test.
        e.tag = 0x00400275;
        e.vr = DCM_SQ;
        ASSERT_EQ(dcm->DCM_AddElement(&o, &e), DCM_NORMAL);
        addText(&o, 0x00100010, DCM_PN, "AB");
        std::string out;
        ASSERT_EQ(exportBytes(&o,
                              explicitVR ? DcmOptions::ExplicitLittleEndian
                                         : DcmOptions::ImplicitLittleEndian,
                              &out),
                  DCM_NORMAL);
        Bytes expect;
        if (explicitVR)
            expect.ex(0x00100010, "PN", "AB").ex(0x00400275, "SQ", "");
        else
            expect.el(0x00100010, "AB").tag(0x00400275).u32(0);
        EXPECT_EQ(out, expect.s);
        dcm->DCM_CloseObject(&o);
        if (explicitVR) continue;
        DcmObject* back = nullptr;
        ASSERT_EQ(import(out, 2, &back), DCM_NORMAL);
        // items() also gives nothing for a missing element, so this check by itself shows no items
        // rather than the presence of the sequence; the exact byte comparison above covers that.
        EXPECT_EQ(items(back, 0x00400275).size(), 0u);
        EXPECT_EQ(value(&back, 0x00100010), "AB");
        dcm->DCM_CloseObject(&back);
    }
}

TEST_F(ReadWriteTest, LongValueStreamsThroughSmallBuffer) {
    std::vector<uint16_t> pixels(5000);
    // The largest value is 4999 * 7 = 34993, so nothing wraps and all values differ; a lost or
    // repeated pair is noticed.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 7);
    DcmObject* o = create();
    addBinary(&o, 0x00091010, DCM_OW, pixels.data(), 10000);
    std::string out;
    int calls = 0;
    ASSERT_EQ(exportBytes(&o, DcmOptions::ImplicitLittleEndian, &out, 2048, &calls), DCM_NORMAL);
    // 10008 bytes through a 2048-byte buffer take at least five calls, as four hold 8192. A sixth
    // is allowed for, since the split between header and value may cost one.
    EXPECT_GE(calls, 5);
    EXPECT_LE(calls, 6);
    ASSERT_EQ(out.size(), 10008u);
    EXPECT_EQ(std::memcmp(out.data() + 8, pixels.data(), 10000), 0);
    // Big endian: every 16-bit value swapped, none lost at the chunk borders.
    ASSERT_EQ(exportBytes(&o, DcmOptions::ImplicitBigEndian, &out, 21, &calls), DCM_NORMAL);
    ASSERT_EQ(out.size(), 10008u);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Puts the value together with the high byte first, independent of the host's byte order.
        // The offset 8 skips the element header.
        uint16_t v = static_cast<uint16_t>(uint8_t(out[8 + 2 * i]) << 8 | uint8_t(out[9 + 2 * i]));
        ASSERT_EQ(v, pixels[i]) << i;
    }
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReadWriteTest, ExportRefusals) {
    DcmObject* o = create();
    addText(&o, 0x00100010, DCM_PN, "A^B");
    std::string out;
    // Options of 0 name no byte order, so the export is refused before it can choose an encoding.
    EXPECT_EQ(exportBytes(&o, 0, &out), DCM_ILLEGALOPTION);
    EXPECT_EQ(ConditionClass::textAt(0), "DCM illegal stream option: Byte order");
    ConditionClass::clearForTest();
    addText(&o, 0x00020010, DCM_UI, "1.2.840.10008.1.2.1");
    // The 128-byte preamble and the four letters "DICM" need 132 bytes together, which a 100-byte
    // buffer cannot hold.
    EXPECT_EQ(exportBytes(&o, DcmOptions::MetaHeader | 4, &out, 100), DCM_EXPORTBUFFERTOOSMALL);
    EXPECT_EQ(ConditionClass::textAt(0),
              "DCM Caller's export buffer length (100) is too short in exportPreamble");
    ConditionClass::clearForTest();

    unsigned char buffer[64];
    CONDITION c = dcm->DCM_ExportStream(
        &o, 2, buffer, sizeof buffer,
        [](void*, unsigned long, int, void*, ConditionClass*, DUL*) -> CONDITION { return 0x123; },
        nullptr);
    // The callback's own code 0x123 is not passed on; the caller sees the export's condition. The
    // text is looked up at the top of the stack because that is where the export's own condition
    // ends up.
    EXPECT_EQ(c, DCM_CALLBACKABORTED);
    EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1),
              "DCM Callback aborted by user in exportStream");
    ConditionClass::clearForTest();

    EXPECT_EQ(dcm->DCM_WriteFile(&o, 1, (dir + "/missing/x.dcm").c_str()), DCM_FILECREATEFAILED);
    // The writer must not create the missing directory as a side effect of the failed call.
    struct stat st;
    EXPECT_NE(stat((dir + "/missing").c_str(), &st), 0);

    // A 70000-byte LO cannot be written with a 16-bit explicit length.
    std::string longText(70000, 'x');
    addText(&o, 0x00081030, DCM_LO, longText);
    // LO uses the short explicit header, whose length ends at 65535. The same object goes out in
    // implicit VR on the next line, where the length has 32 bits, so the value itself is
    // acceptable.
    EXPECT_EQ(exportBytes(&o, DcmOptions::ExplicitLittleEndian, &out), DCM_VALUETOOLONGFORVR);
    EXPECT_EQ(exportBytes(&o, DcmOptions::ImplicitLittleEndian, &out), DCM_NORMAL);
    dcm->DCM_CloseObject(&o);
}

// A data set holding one element of each VR, and nested sequences.
DcmObject* everyVR(DcmTest& t) {
    DcmObject* o = t.create();
    // These arrays end with this function while the object is used afterwards, so the elements
    // must hold copies. The values include negative numbers and bytes that differ in every
    // position, so a wrong sign or a missed swap changes them.
    const uint32_t at[2] = {0x00100010, 0x7FE00010};
    const uint16_t us[3] = {1, 512, 65535};
    const int16_t ss[2] = {-2, 300};
    const uint32_t ulv[2] = {7, 0xDEADBEEF};
    const int32_t sl[2] = {-100000, 5};
    const float fl[2] = {1.5f, -2.25f};
    const double fd[2] = {3.141592653589793, -1e300};
    t.addText(&o, 0x00080005, DCM_CS, "ISO_IR 100");
    t.addText(&o, 0x00080020, DCM_DA, "19980102");
    t.addText(&o, 0x00080030, DCM_TM, "102030");
    t.addText(&o, 0x0009101A, DCM_DT, "19980102102030");
    t.addText(&o, 0x00080054, DCM_AE, "STORE_SCP");
    t.addText(&o, 0x00080060, DCM_CS, "CT");
    t.addText(&o, 0x00080080, DCM_LO, "Odd Hospital");
    t.addText(&o, 0x00081030, DCM_LO, "Head\\Neck");
    t.addText(&o, 0x00100010, DCM_PN, "DOE^JOHN");
    t.addText(&o, 0x00101010, DCM_AS, "045Y");
    t.addText(&o, 0x00181000, DCM_LO, "SN1");
    t.addText(&o, 0x00200013, DCM_IS, "17");
    t.addText(&o, 0x00280030, DCM_DS, "0.5\\0.5");
    // 17 bytes long, so it needs a pad blank when written; WriteFileReadsBack looks for that
    // blank.
    t.addText(&o, 0x00204000, DCM_LT, "line one\nline two");
    t.addText(&o, 0x00321060, DCM_LO, "short");
    t.addText(&o, 0x00080081, DCM_ST, "Street 1");
    // Nine characters, so this UID is padded as well, with a NUL instead of a blank.
    t.addText(&o, 0x00080018, DCM_UI, "1.2.3.4.5");
    t.addText(&o, 0x00200010, DCM_SH, "STUDY1");
    t.addBinary(&o, 0x00091018, DCM_AT, at, 8);  // private tags: the caller's VR
    t.addBinary(&o, 0x00280011, DCM_US, us, 6);
    t.addBinary(&o, 0x00091019, DCM_SS, ss, 4);
    t.addBinary(&o, 0x60000050, DCM_SS, ss, 4);
    t.addBinary(&o, 0x0018106E, DCM_UL, ulv, 8);
    t.addBinary(&o, 0x00186020, DCM_SL, sl, 8);
    t.addBinary(&o, 0x00186028, DCM_FD, fd, 16);
    t.addBinary(&o, 0x00091011, DCM_UL, ulv, 8);
    t.addBinary(&o, 0x00091012, DCM_SL, sl, 8);
    t.addBinary(&o, 0x00091013, DCM_FL, fl, 8);
    t.addBinary(&o, 0x00091014, DCM_FD, fd, 16);
    const unsigned char ob[4] = {0, 1, 254, 255};
    t.addBinary(&o, 0x00091015, DCM_OB, ob, 4);
    const uint16_t ow[2] = {0x1234, 0xABCD};
    t.addBinary(&o, 0x00091016, DCM_OW, ow, 4);
    t.addText(&o, 0x00091017, DCM_LO, "");  // empty value
    // Built from the inside out, since addSequence hands each finished object to its parent. The
    // result is a sequence inside item1, two levels below the data set.
    DcmObject* inner = t.create();
    t.addText(&inner, 0x00081150, DCM_UI, "1.2.840.10008.5.1.4.1.1.2");
    t.addBinary(&inner, 0x00280010, DCM_US, us, 2);
    DcmObject* item1 = t.create();
    t.addText(&item1, 0x00081155, DCM_UI, "1.2.9");
    t.addSequence(&item1, 0x00081140, {inner});
    DcmObject* item2 = t.create();
    t.addText(&item2, 0x00100020, DCM_LO, "ID2");
    t.addSequence(&o, 0x00081115, {item1, item2});
    // Two different kinds of empty: 00081120 is a sequence without items, while 00081110 has one
    // item without elements. Both must survive a round trip as they are.
    DcmObject* empty = t.create();
    t.addSequence(&o, 0x00081120, {});
    t.addSequence(&o, 0x00081110, {empty});
    return o;
}

// Every element (tag, VR, value without its pad; items recursively) as text for comparison.
// Implicit VR streams carry no VR, so private (odd) groups read back as UK: skipped there.
std::string describe(DcmTest& t, DcmObject* o, bool skipPrivate) {
    std::string out;
    for (LstNode* g = LIST_First(o->groups); g; g = g->next) {
        // Odd group numbers are private. The test on the lowest bit finds them: 0x0009 is skipped,
        // 0x0008 is kept.
        if (skipPrivate && (static_cast<DcmGroupItem*>(g)->group & 1)) continue;
        for (LstNode* n = LIST_First(static_cast<DcmGroupItem*>(g)->elements); n; n = n->next) {
            DcmElementItem* it = static_cast<DcmElementItem*>(n);
            // Element number 0 is the group length. It is left out of data set streams, so it says
            // nothing about whether the contents agree.
            if ((it->element.tag & 0xffff) == 0) continue;
            char head[32];
            std::snprintf(head, sizeof head, "%08X %s ", it->element.tag,
                          lookupVRText(it->element.vr));
            out += head;
            if (it->element.vr == DCM_SQ) {
                out += "[";
                for (DcmObject* item : t.items(o, it->element.tag)) {
                    // The braces mark where each item begins and ends, so two items with one
                    // element each do not compare equal to one item with both.
                    out += "{" + describe(t, item, skipPrivate) + "}";
                }
                out += "]\n";
            } else {
                std::string v = t.value(&o, it->element.tag);
                // Padding is removed from text VRs only. In a binary value a trailing zero is
                // data: a US of 1 ends in a zero byte in little endian.
                if (t.support->isStringVR(it->element.vr)) {
                    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
                }
                out += v + "\n";
            }
        }
    }
    return out;
}

TEST_F(ReadWriteTest, RoundTripInEveryEncoding) {
    DcmObject* original = everyVR(*this);
    for (uint32_t order : {1u, 2u, 3u, 4u, 5u, 9u}) {
        SCOPED_TRACE(order);
        // Orders 4 and 5 are the ones whose streams carry a VR, so private groups can be compared
        // there.
        const bool explicitVR = order == 4 || order == 5;
        std::string bytes;
        ASSERT_EQ(exportBytes(&original, order, &bytes, 256), DCM_NORMAL);
        DcmObject* back = nullptr;
        ASSERT_EQ(import(bytes, order, &back), DCM_NORMAL);
        // Both sides go through the same helper, so a fault that hides an element on both would
        // pass here. The checks on the nested sequence below look at the structure directly.
        EXPECT_EQ(describe(*this, back, !explicitVR), describe(*this, original, !explicitVR));
        auto seq = items(back, 0x00081115);
        ASSERT_EQ(seq.size(), 2u);
        auto nested = items(seq[0], 0x00081140);
        ASSERT_EQ(nested.size(), 1u);
        EXPECT_EQ(us(&nested[0], 0x00280010), 1);
        // Exporting the read object again gives the same bytes.
        std::string again;
        // Uses a buffer of 100 instead of 256, so the comparison also shows that the buffer size
        // has no influence on the bytes.
        ASSERT_EQ(exportBytes(&back, order, &again, 100), DCM_NORMAL);
        EXPECT_EQ(again, bytes);
        dcm->DCM_CloseObject(&back);
    }
    dcm->DCM_CloseObject(&original);
}

// 8 x 4 CT pixels of 16 bits, and an Implicit VR data set holding them.
std::string ctPixels() {
    std::string pixels;
    // The largest value, 63 * 1000 = 63000, fits into 16 bits, so all 64 values are different.
    for (int i = 0; i < 64; ++i) pixels += u16le(static_cast<uint16_t>(i * 1000));
    return pixels;
}
std::string ctImage(const std::string& pixels) {
    return Bytes()
        .el(0x00080060, "CT")
        .el(0x00280010, u16le(8))
        .el(0x00280011, u16le(4))
        .el(0x00280100, u16le(16))
        .el(0x7FE00010, pixels)
        .s;
}

// A private value of 5 bytes inside an item and a top-level one of 3 bytes.
std::string oddLengthsDataSet() {
    // The header of 8 and the value of 5 make the item 13 bytes long, and the sequence 13 + 8 =
    // 21. The odd value therefore makes the enclosing lengths odd too.
    const std::string item = Bytes().el(0x00091011, "ODD12").s;
    return Bytes()
        .el(0x00080018, "1.2.3.4 ")
        .tag(0x00081140)
        .u32(uint32_t(item.size() + 8))
        .tag(0xFFFEE000)
        .u32(uint32_t(item.size()))
        .raw(item)
        .el(0x00091012, "abc")
        .el(0x00100020, "PID7")
        .s;
}

TEST_F(ReadWriteTest, ImplicitFileKeepsPixelDataOnDisk) {
    const std::string pixels = ctPixels();
    const std::string image = ctImage(pixels);
    std::string path = writeFile("img.dcm", image);
    DcmObject* o = nullptr;
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 2, &o), DCM_NORMAL);
    DcmElementItem* px = item(o, 0x7FE00010);
    ASSERT_NE(px, nullptr);
    // The value pointer stays null because the pixels were not loaded; the object keeps the file
    // open and value() fetches them through DCM_GetElementValue.
    EXPECT_EQ(px->element.value, nullptr);
    // An implicit stream has no VR for the pixels. Bits Allocated of 16 leads to OW here, and the
    // 8-bit file further down gives OB.
    EXPECT_EQ(px->element.vr, DCM_OW);
    EXPECT_EQ(value(&o, 0x7FE00010), pixels);
    EXPECT_GE(o->fd, 0);
    DcmPixelDataLocation where{};
    ASSERT_EQ(dcm->DCM_GetPixelDataLocation(&o, &where), DCM_NORMAL);
    // The pixels are the last element, so they start at the file's size less their own: four
    // elements of 10 bytes and the 8-byte pixel header put them at offset 48.
    EXPECT_EQ(where.fileOffset, static_cast<int64_t>(image.size() - pixels.size()));
    EXPECT_EQ(where.length, pixels.size());
    EXPECT_EQ(where.bitsAllocated, 16);
    // Exported again, the pixels stream from the file.
    std::string out;
    // The 40-byte buffer is smaller than the 128 bytes of pixels, so they have to be read from the
    // file in several pieces.
    ASSERT_EQ(exportBytes(&o, 2, &out, 40), DCM_NORMAL);
    EXPECT_EQ(out, image);
    ASSERT_EQ(exportBytes(&o, 3, &out, 40), DCM_NORMAL);
    DcmObject* big = nullptr;
    ASSERT_EQ(import(out, 3, &big), DCM_NORMAL);
    EXPECT_EQ(value(&big, 0x7FE00010), pixels);  // swapped back on the way out
    dcm->DCM_CloseObject(&big);
    dcm->DCM_CloseObject(&o);

    // Eight bits allocated: OB.
    Bytes b8;
    b8.el(0x00280100, u16le(8)).el(0x7FE00010, "abcd");
    path = writeFile("img8.dcm", b8.s);
    // The options combine the byte order in the low values with flags, here the one that deletes
    // the file when the object is closed.
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 2 | DcmOptions::RemoveFileOnClose, &o), DCM_NORMAL);
    EXPECT_EQ(item(o, 0x7FE00010)->element.vr, DCM_OB);
    dcm->DCM_CloseObject(&o);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);  // removed on close

    // A file without pixel data is closed at once.
    path = writeFile("plain.dcm", Bytes().el(0x00080060, "MR").s);
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 2, &o), DCM_NORMAL);
    EXPECT_EQ(o->fd, -1);
    // The refusal must come from the missing element: where still holds the first file's location,
    // so the result code is what tells the two apart.
    EXPECT_EQ(dcm->DCM_GetPixelDataLocation(&o, &where), DCM_ELEMENTNOTFOUND);
    dcm->DCM_CloseObject(&o);
}

// A file whose bytes are held in memory reads as DCM_OpenFile reads it; what stays on disk
// is read through the descriptor it was given, even after the file has moved, and the
// descriptor is closed whenever the object does not keep it.
TEST_F(ReadWriteTest, FileHeldInMemoryReadsAsTheFileItself) {
    const std::string image = ctImage(ctPixels());
    const std::string odd = oddLengthsDataSet();
    struct Case {
        const char* name;
        std::string bytes;
        bool onDisk;  // a value stays on disk: the object keeps the descriptor
    };
    // The first two cases must open, the last two must fail. Cutting 10 bytes leaves 118 of the
    // 128 announced pixel bytes; 13 bytes are one whole element of 10 and 3 bytes of the next
    // header.
    const std::vector<Case> cases = {
        {"image", image, true},
        {"sequence and odd lengths, no pixel data", odd, false},
        {"cut off inside the pixel data", image.substr(0, image.size() - 10), false},
        {"cut off inside an element header", image.substr(0, 13), false},
    };
    // Accepting odd lengths is needed for the second case, which would otherwise be refused and
    // leave the sequence path untested.
    const uint32_t options = 2 | DcmOptions::AcceptOddLengths | DcmOptions::NormaliseText;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        const std::string path = writeFile("held.dcm", c.bytes);
        DcmObject* fromFile = nullptr;
        // The ordinary open supplies the expected result for success and failure alike, so the
        // cases need no condition codes of their own.
        const CONDITION read = dcm->DCM_OpenFile(path.c_str(), options, &fromFile);
        ConditionClass::clearForTest();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        DcmObject* held = nullptr;
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(
            dcm->DCM_OpenFileInMemory(path.c_str(), fd, bytes, c.bytes.size(), options, &held),
            read);
        // Renamed before any value is compared: a reader that opened the path again would fail
        // now, while open descriptors still reach the moved file.
        const std::string moved = path + ".moved";
        ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
        if (read == DCM_NORMAL) {
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(describe(*this, held, false), describe(*this, fromFile, false));
            EXPECT_EQ(held->oddLengthElements, fromFile->oddLengthElements);
            // Keeping the descriptor is tied to a value left on disk. Without pixel data it has to
            // be closed already at this point.
            EXPECT_EQ(held->fd >= 0, c.onDisk);
            dcm->DCM_CloseObject(&held);
            dcm->DCM_CloseObject(&fromFile);
        } else {
            EXPECT_EQ(held, nullptr);
        }
        // fcntl gives -1 for a descriptor that is not open. This comes after DCM_CloseObject,
        // since the image case rightly holds it until then; in the failing cases the open call
        // itself must have closed it.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed once the object is";
        std::remove(moved.c_str());
    }
}

std::string metaFile(const std::string& transferSyntax, const std::string& dataSet) {
    Bytes meta;
    std::string ts = transferSyntax;
    // UIDs are padded to an even length with NUL: the 17 characters of 1.2.840.10008.1.2 become
    // 18.
    if (ts.size() & 1) ts += '\0';
    Bytes elements;
    // Kept apart from the preamble because the group length must be known first and counts just
    // these elements. For an 18-byte UID that is 14 for the OB element and 26 for the UI element,
    // 40 in all.
    elements.ex(0x00020001, "OB", std::string("\0\1", 2)).ex(0x00020010, "UI", ts);
    // The meta group is explicit little endian whatever follows it, so the default byte order of
    // Bytes is right even for a big-endian data set.
    meta.raw(std::string(128, '\0'))
        .raw("DICM")
        .ex(0x00020000, "UL", u32le(uint32_t(elements.s.size())));
    return meta.s + elements.s + dataSet;
}

TEST_F(ReadWriteTest, MetaHeaderSwitchesTransferSyntaxAfterMetaGroup) {
    Bytes implicit;
    implicit.el(0x00080060, "CT").el(0x00100010, "DOE^J ");
    Bytes explicitLE;
    explicitLE.ex(0x00080060, "CS", "CT").ex(0x00100010, "PN", "DOE^J ");
    Bytes explicitBE;
    explicitBE.big = true;
    // The inner Bytes needs its own big flag, because ex() copies the value unchanged and swaps
    // just the tag and the length.
    explicitBE.ex(0x00080060, "CS", "CT").ex(0x00280010, "US", Bytes{"", true}.u16(512).s);
    struct Case {
        const char* ts;
        std::string body;
        int code;
    } cases[] = {
        {"1.2.840.10008.1.2", implicit.s, 2},
        {"1.2.840.10008.1.2.1", explicitLE.s, 4},
        {"1.2.840.10008.1.2.2", explicitBE.s, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ts);
        std::string path = writeFile("meta.dcm", metaFile(c.ts, c.body));
        DcmObject* o = nullptr;
        // No byte order is given: the reader has to take it from the transfer syntax element and
        // change over where the meta group ends.
        ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), DcmOptions::MetaHeader, &o), DCM_NORMAL);
        EXPECT_TRUE(o->hasPreamble);
        EXPECT_EQ(o->transferSyntax, c.code);
        EXPECT_EQ(value(&o, 0x00080060), "CT");
        // Of the three bodies, the big-endian one alone has this element. Its bytes 02 00 would
        // read as 2 if the switch had not taken place.
        if (c.code == 5) {
            EXPECT_EQ(us(&o, 0x00280010), 512);
        }
        // Written back in the Part-10 form, the file is byte for byte the same.
        std::string out;
        // The export is given no byte order either, so it follows the transfer syntax stored in
        // the object.
        ASSERT_EQ(exportBytes(&o, DcmOptions::MetaHeader, &out, 200), DCM_NORMAL);
        EXPECT_EQ(out, metaFile(c.ts, c.body));
        dcm->DCM_CloseObject(&o);
    }
    // Not "DICM": no object.
    std::string bad = metaFile("1.2.840.10008.1.2", implicit.s);
    // The letters "DICM" stand at offsets 128 to 131, so this changes the "C".
    bad[130] = 'X';
    std::string path = writeFile("bad.dcm", bad);
    // Starts from a non-null value that is not a real object, to prove that the failing call sets
    // the pointer to null. It must not be dereferenced.
    DcmObject* o = reinterpret_cast<DcmObject*>(1);
    EXPECT_EQ(dcm->DCM_OpenFile(path.c_str(), DcmOptions::MetaHeader, &o), DCM_FILEOPENFAILED);
    EXPECT_EQ(o, nullptr);
}

TEST_F(ReadWriteTest, MalformedStreamsFailCleanly) {
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t options;
        CONDITION result;
    };
    Bytes oddLength;
    // All seven announced bytes are there, so the odd length is the sole reason to refuse it.
    oddLength.tag(0x00100010).u32(7).raw("ABCDEFG");
    Bytes tooLong;
    tooLong.tag(0x00100010).u32(1000).raw(std::string(100, 'x'));
    Bytes huge;
    // An even length close to the 32-bit limit: adding 16 to it wraps round to 0, so a bounds
    // check made with a 32-bit sum could be fooled.
    huge.tag(0x00091010).u32(0xFFFFFFF0).raw("xx");
    Bytes outOfOrder;
    outOfOrder.el(0x00100020, "12").el(0x00100010, "AB");
    Bytes duplicate;
    duplicate.el(0x00100010, "AB").el(0x00100010, "AB");
    Bytes un;
    un.ex(0x00091010, "UN", "ab");
    Bytes wrongVR;
    // The dictionary has PN for this tag, so CS is a known VR in the wrong place, unlike the two
    // cases around it.
    wrongVR.ex(0x00100010, "CS", "AB");
    Bytes badVR;
    badVR.tag(0x00100010).raw("Q\x01").u16(2).raw("AB");
    Bytes undefinedText;
    undefinedText.tag(0x00100010).u32(0xFFFFFFFF).raw("ABCD");
    Bytes itemTooLong;
    // The sequence announces 16 bytes, which leaves 8 after the item header, while the item claims
    // 100. The item has to be checked against its sequence and not just against the stream.
    itemTooLong.tag(0x00081140).u32(16).tag(0xFFFEE000).u32(100).el(0x00081150, "12");
    Bytes truncatedItem;
    // Four bytes follow where an item header needs eight. The sequence has an undefined length, so
    // the end of the stream is the one limit that can catch this.
    truncatedItem.tag(0x00081140).u32(0xFFFFFFFF).tag(0xFFFE);
    const Case cases[] = {
        {"six bytes", std::string("\x10\x00\x10\x00\x02\x00", 6), 2, DCM_ILLEGALSTREAMLENGTH},
        {"odd length", oddLength.s, 2, DCM_UNEVENELEMENTLENGTH},
        {"longer than stream", tooLong.s, 2, DCM_ELEMENTLENGTHERROR},
        {"huge length", huge.s, 2, DCM_ELEMENTLENGTHERROR},
        {"out of order", outOfOrder.s, 2, DCM_ELEMENTOUTOFORDER},
        {"duplicate", duplicate.s, 2, DCM_ELEMENTOUTOFORDER},
        {"explicit UN", un.s, 4, DCM_UNRECOGNIZEDVRCODE},
        {"explicit wrong VR", wrongVR.s, 4, DCM_VRMISMATCH},
        {"unprintable VR", badVR.s, 4, DCM_UNRECOGNIZEDVRCODE},
        {"undefined text length", undefinedText.s, 2, DCM_ELEMENTLENGTHERROR},
        {"item longer than sequence", itemTooLong.s, 2, DCM_ELEMENTLENGTHERROR},
        {"truncated item", truncatedItem.s, 2, DCM_ILLEGALSTREAMLENGTH},
        {"byte order 0", Bytes().el(0x00100010, "AB").s, 0, DCM_ILLEGALOPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        DcmObject* o = reinterpret_cast<DcmObject*>(1);
        EXPECT_EQ(import(c.bytes, c.options, &o), c.result);
        EXPECT_EQ(o, nullptr);
        // The returned code must also be the first condition on the stack, so that a log read from
        // the bottom starts with the cause.
        EXPECT_EQ(ConditionClass::conditionAt(0), c.result);
        // The same bytes as a file: the reader's condition, then the open failure.
        std::string path = writeFile("bad.dcm", c.bytes);
        o = reinterpret_cast<DcmObject*>(1);
        ConditionClass::clearForTest();
        CONDITION r = dcm->DCM_OpenFile(path.c_str(), c.options, &o);
        EXPECT_EQ(o, nullptr);
        // The exact code is left open here, since a file can report the open failure on top of the
        // reader's condition.
        EXPECT_NE(r, DCM_NORMAL);
    }
    ConditionClass::clearForTest();
    import(oddLength.s, 2, nullptr);
    ConditionClass::clearForTest();
    DcmObject* o = nullptr;
    import(oddLength.s, 2, &o);
    EXPECT_EQ(ConditionClass::textAt(0),
              "DCM attempt to add data element (10 10) with uneven length (7)  in readFile");
    ConditionClass::clearForTest();
    import(tooLong.s, 2, &o);
    EXPECT_EQ(
        ConditionClass::textAt(0),
        "DCM Data Element (0010 0010) longer (1000) than remaining length (100) of data in stream "
        "or file in readFile");
    ConditionClass::clearForTest();
    import(wrongVR.s, 4, &o);
    EXPECT_EQ(ConditionClass::textAt(0), "DCM Incorrect VR (CS) for attribute with tag 00100010");
    ConditionClass::clearForTest();
    // With TrustStreamVR the mismatch refused just above is accepted, and the element keeps CS
    // from the stream instead of the dictionary's PN.
    EXPECT_EQ(import(wrongVR.s, 4 | DcmOptions::TrustStreamVR, &o), DCM_NORMAL);
    EXPECT_EQ(item(o, 0x00100010)->element.vr, DCM_CS);
    dcm->DCM_CloseObject(&o);

    std::string empty = writeFile("empty.dcm", "");
    ConditionClass::clearForTest();
    EXPECT_EQ(dcm->DCM_OpenFile(empty.c_str(), 2, &o), DCM_FILEACCESSERROR);
    // An empty file is reported through the return value alone. This also makes index 0 free for
    // the text checked after the next call.
    EXPECT_EQ(ConditionClass::depth(), 0);
    EXPECT_EQ(dcm->DCM_OpenFile((dir + "/none.dcm").c_str(), 2, &o), DCM_FILEOPENFAILED);
    EXPECT_EQ(ConditionClass::textAt(0),
              "DCM failed to open file: " + dir + "/none.dcm in DCM_OpenFile");
}

TEST_F(ReadWriteTest, SequencesOfBothLengthKinds) {
    Bytes undefinedSeq;
    undefinedSeq.tag(0x00081140).u32(0xFFFFFFFF);
    for (const char* uid : {"1.2 ", "1.3 "}) {
        undefinedSeq.tag(0xFFFEE000).u32(0xFFFFFFFF).el(0x00081150, uid).tag(0xFFFEE00D).u32(0);
    }
    undefinedSeq.tag(0xFFFEE0DD).u32(0).el(0x00100010, "AB");
    Bytes item;
    item.el(0x00081150, "1.4 ");
    Bytes definedSeq;
    // The items have 12 bytes each and a header of 8, so the sequence length is 2 * (8 + 12) = 40.
    definedSeq.tag(0x00081140).u32(uint32_t(2 * (8 + item.s.size())));
    definedSeq.tag(0xFFFEE000).u32(uint32_t(item.s.size())).raw(item.s);
    definedSeq.tag(0xFFFEE000).u32(uint32_t(item.s.size())).raw(item.s);
    definedSeq.el(0x00100010, "AB");
    // An unknown element of undefined length is read as a sequence.
    Bytes privateSeq;
    privateSeq.tag(0x00091010).u32(0xFFFFFFFF).tag(0xFFFEE000).u32(0xFFFFFFFF).el(0x00091011, "xy");
    privateSeq.tag(0xFFFEE00D).u32(0).tag(0xFFFEE0DD).u32(0).el(0x00100010, "AB");
    for (const std::string* bytes : {&undefinedSeq.s, &definedSeq.s, &privateSeq.s}) {
        DcmObject* o = nullptr;
        ASSERT_EQ(import(*bytes, 2, &o), DCM_NORMAL);
        // The loop runs over pointers to the three streams, so comparing addresses is enough to
        // know which one is being read.
        uint32_t tag = bytes == &privateSeq.s ? 0x00091010 : 0x00081140;
        auto seq = items(o, tag);
        EXPECT_EQ(seq.size(), bytes == &privateSeq.s ? 1u : 2u);
        // This element comes after the sequence, so it is found only if the reader left the
        // sequence at the right byte, by delimiter or by length.
        EXPECT_EQ(value(&o, 0x00100010), "AB");
        if (bytes == &undefinedSeq.s) {
            EXPECT_EQ(value(&seq[1], 0x00081150), "1.3 ");
            // The sequence header takes bytes 0 to 7, so the offset is that of the item's own tag;
            // its first element would be at 16.
            EXPECT_EQ(seq[0]->streamOffset, 8u);
        }
        dcm->DCM_CloseObject(&o);
    }
}

TEST_F(ReadWriteTest, NestingIsBounded) {
    // Opens the given number of sequences with one item each, puts one element in the innermost,
    // then closes item and sequence in turn. Each level costs 32 bytes.
    auto nested = [](int levels) {
        Bytes b;
        for (int i = 0; i < levels; ++i)
            b.tag(0x00081140).u32(0xFFFFFFFF).tag(0xFFFEE000).u32(0xFFFFFFFF);
        b.el(0x00081150, "12");
        for (int i = 0; i < levels; ++i) b.tag(0xFFFEE00D).u32(0).tag(0xFFFEE0DD).u32(0);
        return b.s;
    };
    DcmObject* o = nullptr;
    // The limit itself is still allowed, and one level more is refused.
    EXPECT_EQ(import(nested(DCM::kMaxNesting), 2, &o), DCM_NORMAL);
    dcm->DCM_CloseObject(&o);
    EXPECT_EQ(import(nested(DCM::kMaxNesting + 1), 2, &o), DCM_NESTINGTOODEEP);
    EXPECT_EQ(o, nullptr);
    // About 3.2 MB of nested headers. The reader must give up at the limit; one that went down all
    // the levels by recursion could run out of stack.
    EXPECT_EQ(import(nested(100000), 2, &o), DCM_NESTINGTOODEEP);
}

TEST_F(ReadWriteTest, OddLengthsAcceptedWhenAskedAndCounted) {
    const std::string bytes = oddLengthsDataSet();
    DcmObject* o = nullptr;
    EXPECT_EQ(import(bytes, 2, &o), DCM_UNEVENELEMENTLENGTH);
    EXPECT_EQ(o, nullptr);
    ConditionClass::clearForTest();
    ASSERT_EQ(import(bytes, 2 | DcmOptions::AcceptOddLengths, &o), DCM_NORMAL);
    // Counts the two private values. The sequence and its item have odd lengths as well, 21 and
    // 13, but are not added to the number.
    EXPECT_EQ(o->oddLengthElements, 2u);
    EXPECT_EQ(value(&o, 0x00091012), "abc");
    EXPECT_EQ(value(&o, 0x00100020), "PID7");  // read on from the right offset
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReadWriteTest, NamesKeepTheirCommasInMultiByteISO2022Sets) {
    // "Yamada,Taro" in JIS X 0208 after ESC $ B: its bytes include "," (0x2C) as half of
    // a character.
    const std::string jis = "\x1b$B;3ED\x1b(B,\x1b$B,B\x1b(B";
    struct Case {
        std::string charset;
        std::string normal;
    } cases[] = {
        {"\\ISO 2022 IR 87", jis},
        {"ISO_IR 100", "\x1b$B;3ED\x1b(B^\x1b$B^B\x1b(B"},
        {"\\ISO 2022 IR 870", "\x1b$B;3ED\x1b(B^\x1b$B^B\x1b(B"},  // no such set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        std::string charset = c.charset;
        // The reader refuses odd lengths under these options, so the inputs are padded first. The
        // expected name has no blank at its end because NormaliseText trims it.
        if (charset.size() & 1) charset += ' ';
        std::string name = jis;
        if (name.size() & 1) name += ' ';
        DcmObject* o = nullptr;
        ASSERT_EQ(import(Bytes().el(0x00080005, charset).el(0x00100010, name).s,
                         2 | DcmOptions::NormaliseText, &o),
                  DCM_NORMAL);
        EXPECT_EQ(value(&o, 0x00100010), c.normal);
        dcm->DCM_CloseObject(&o);
    }
}

TEST_F(ReadWriteTest, NormaliseTextAndBigEndian) {
    struct Case {
        uint32_t tag;
        std::string raw;
        std::string normal;
    } cases[] = {
        {0x00080060, "  CT ", "CT"},
        {0x00080020, "1998.01.02", "19980102"},
        {0x00080030, "10:20:30", "102030"},
        {0x00100010, "DOE, JOHN ", "DOE^JOHN"},
        {0x00080018, std::string("1.23 \0", 6), "1.23"},
        {0x00204000, "text  ", "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::string v = c.raw;
        if (v.size() & 1) v += ' ';
        std::string bytes = Bytes().el(c.tag, v).s;
        DcmObject* o = nullptr;
        ASSERT_EQ(import(bytes, 2 | DcmOptions::NormaliseText, &o), DCM_NORMAL);
        uint32_t size = 0;
        dcm->DCM_GetElementSize(&o, c.tag, &size);
        const std::string expect = c.normal;
        EXPECT_EQ(value(&o, c.tag), expect);
        // The reported size has to shrink with the text: "  CT " goes in with 6 bytes after
        // padding and is reported as 2.
        EXPECT_EQ(size, expect.size());
        dcm->DCM_CloseObject(&o);
        // The same bytes without the flag come back untouched, pad included, so the cleaning
        // depends on the option alone.
        ASSERT_EQ(import(bytes, 2, &o), DCM_NORMAL);
        EXPECT_EQ(value(&o, c.tag), v);
        dcm->DCM_CloseObject(&o);
    }
    Bytes be;
    be.big = true;
    // The value is written high byte first by hand, because el() applies the byte order to the tag
    // and length but not to the text.
    be.el(0x00280010, std::string("\x02\x00", 2));
    DcmObject* o = nullptr;
    ASSERT_EQ(import(be.s, DcmOptions::ImplicitBigEndian, &o), DCM_NORMAL);
    EXPECT_EQ(us(&o, 0x00280010), 512);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReadWriteTest, EncapsulatedPixelDataIsWalkedAndNotExported) {
    Bytes b;
    b.ex(0x00280100, "US", u16le(8));
    b.tag(0x7FE00010).raw("OB").u16(0).u32(0xFFFFFFFF);
    // An empty first item, the place of the offset table in encapsulated pixel data, followed by
    // two fragments and the sequence delimiter.
    b.tag(0xFFFEE000).u32(0);
    b.tag(0xFFFEE000).u32(6).raw("frame1");
    b.tag(0xFFFEE000).u32(4).raw("abcd");
    b.tag(0xFFFEE0DD).u32(0);
    // Adds up headers and contents: 8 for the empty item, 8 + 6 and 8 + 4 for the fragments and 8
    // for the delimiter, 42 bytes in all. The 12-byte header of the pixel element is not part of
    // it.
    const uint32_t fragments = 8 + 8 + 6 + 8 + 4 + 8;
    b.ex(0xFFFCFFFC, "OB", "pp");
    std::string path = writeFile("enc.dcm", b.s);
    DcmObject* o = nullptr;
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 4, &o), DCM_NORMAL);
    DcmElementItem* px = item(o, 0x7FE00010);
    ASSERT_NE(px, nullptr);
    // The element keeps two lengths: streamLength has the bytes walked over, while element.length
    // still says undefined, as in the stream.
    EXPECT_EQ(px->streamLength, fragments);
    EXPECT_EQ(px->element.length, DCM_UNDEFINED_LENGTH);
    EXPECT_EQ(px->paddedLength, 0u);
    EXPECT_EQ(value(&o, 0xFFFCFFFC), "pp");  // the element after the fragments
    std::string out;
    // Fragments cannot be written as an ordinary value, since the element has no definite length,
    // so the export is refused instead of producing a broken stream.
    EXPECT_EQ(exportBytes(&o, 2, &out), DCM_UNDEFINEDLENGTHEXPORT);
    EXPECT_EQ(ConditionClass::textAt(0),
              "DCM Cannot export element (7fe0 0010) of undefined length that is not a sequence in "
              "exportStream");
    dcm->DCM_CloseObject(&o);
    // The same in memory keeps the fragments.
    ConditionClass::clearForTest();
    ASSERT_EQ(import(b.s, 4, &o), DCM_NORMAL);
    // value() sees the undefined length and takes its buffer size from streamLength, so all 42
    // bytes are returned, item headers included.
    EXPECT_EQ(value(&o, 0x7FE00010).size(), fragments);
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReadWriteTest, LengthToEndAndLowerCaseRetry) {
    Bytes b;
    // The first two elements take 12 bytes each, the 24 that are skipped. The length to end of 10
    // then covers exactly the 8 + 2 bytes of the "CT" element, so reading stops before the name.
    b.el(0x00080000, u32le(24)).el(0x00080001, u32le(10)).el(0x00080060, "CT").el(0x00100010, "AB");
    // The whole name is tried again in lower case with "/" for "\": use a lower-case folder.
    const std::string lower = "/tmp/keldrin_lc_" + std::to_string(getpid());
    mkdir(lower.c_str(), 0700);
    std::ofstream(lower + "/lte.dcm", std::ios::binary) << b.s;
    DcmObject* o = nullptr;
    const std::string asked = "/TMP/KELDRIN_LC_" + std::to_string(getpid()) + "\\LTE.DCM";
    // Without the retry flag the name is taken literally and the open fails, which shows that the
    // success below is due to the second try.
    EXPECT_EQ(dcm->DCM_OpenFile(asked.c_str(), 2, &o), DCM_FILEOPENFAILED);
    ConditionClass::clearForTest();
    ASSERT_EQ(
        dcm->DCM_OpenFile(asked.c_str(),
                          2 | DcmOptions::UseLengthToEnd | DcmOptions::RetryLowerCaseName, &o),
        DCM_NORMAL);
    EXPECT_EQ(value(&o, 0x00080060), "CT");
    EXPECT_EQ(value(&o, 0x00100010), "<missing>");  // past the length to end
    EXPECT_EQ(value(&o, 0x00080001), "<missing>");  // the first 24 bytes are not read
    dcm->DCM_CloseObject(&o);
    // This directory was not made by makeTempDir, so TearDown does not know it. The file goes
    // first, since rmdir removes empty directories only.
    std::remove((lower + "/lte.dcm").c_str());
    rmdir(lower.c_str());
}

TEST_F(ReadWriteTest, WriteFileReadsBack) {
    DcmObject* o = everyVR(*this);
    std::string path = dir + "/out.dcm";
    ASSERT_EQ(dcm->DCM_WriteFile(&o, 1, path.c_str()), DCM_NORMAL);
    DcmObject* back = nullptr;
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 1, &back), DCM_NORMAL);
    // The 17-byte text comes back with its pad blank, 18 bytes, because the file is opened without
    // NormaliseText.
    EXPECT_EQ(value(&back, 0x00204000), "line one\nline two ");
    std::string a, b;
    // Exporting both objects compares them in full, nested items included, without relying on
    // describe().
    exportBytes(&o, 1, &a);
    exportBytes(&back, 1, &b);
    EXPECT_EQ(a, b);
    dcm->DCM_CloseObject(&back);
    dcm->DCM_CloseObject(&o);
}

}  // namespace
