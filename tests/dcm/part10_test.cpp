// Stored files in both forms: the Part-10 meta group we write, reading every transfer
// syntax the receiver stores (deflated, encapsulated, explicit with the later VRs), and
// writing an object back in the form and transfer syntax it was read in.
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "dcm_fixture.h"
#include "dcmtransfer.h"

namespace {

std::string u16le(uint16_t v) { return Bytes().u16(v).s; }

// Compresses in one deflate call. The negative window bits leave out the zlib header and checksum,
// since a deflated data set is a raw stream.
std::string deflateRaw(const std::string& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst case for the input, so a single call with Z_FINISH reaches
    // Z_STREAM_END; total_out then cuts off the unused tail.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string inflateRaw(const std::string& in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    // A raw stream does not carry its inflated size, so the room is a guess: 100 bytes in gives
    // 100 * 20 + 1024 = 3024 out. A data set that inflates further fails the Z_STREAM_END check,
    // and the factor must then grow.
    std::string out(in.size() * 20 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// The class and instance UIDs repeat those in explicitDataSet, so meta group and data set agree.
// The tests compare against these values, among them GDCMSCU in the dump and in the rewritten
// file.
DcmFileMeta metaFor(const char* syntax) {
    DcmFileMeta meta;
    meta.mediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7";
    meta.mediaStorageSOPInstanceUID = "1.2.3.4.5";
    meta.transferSyntaxUID = syntax;
    meta.implementationClassUID = "2.25.344909387202652034351932";
    meta.implementationVersionName = "VASTRO17APR98";
    meta.sourceApplicationEntityTitle = "GDCMSCU";
    return meta;
}

// The result starts with the 128-byte preamble and DICM, so appending a data set to it gives a
// complete stored file.
std::string metaBytes(const char* syntax) {
    std::vector<unsigned char> head = dcmFileMetaBytes(metaFor(syntax));
    return std::string(head.begin(), head.end());
}

// A small explicit VR little endian data set with the later VRs and a private tag.
std::string explicitDataSet() {
    Bytes b;
    b.ex(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26));
    b.ex(0x00080018, "UI", std::string("1.2.3.4.5\0", 10));
    b.ex(0x00080020, "UN", "20020101");  // a known tag its sender sent as UN
    b.ex(0x00081030, "LO", "STUDY ");
    // A sequence sent as UN: undefined length, items in implicit VR little endian.
    b.tag(0x00081110).raw("UN").u16(0).u32(0xFFFFFFFF);
    // The item header and its element have no VR, though the data set around them is explicit:
    // inside UN the content is implicit. The undefined length means that the item runs to
    // FFFE,E00D and the sequence to FFFE,E0DD, both with length 0.
    b.tag(0xFFFEE000).u32(0xFFFFFFFF).el(0x00081150, std::string("1.2.3\0", 6));
    b.tag(0xFFFEE00D).u32(0).tag(0xFFFEE0DD).u32(0);
    // The same with defined lengths.
    Bytes item;
    // Implicit elements of 8 + 8 and 8 + 4 bytes make an item of 28; with its 8-byte item header
    // the sequence value is 36. No delimiters follow, as the lengths give the ends.
    item.el(0x00080100, "T-D1100 ").el(0x00080102, "SRT ");
    Bytes sequence;
    sequence.tag(0xFFFEE000).u32(uint32_t(item.s.size())).raw(item.s);
    b.tag(0x00082218).raw("UN").u16(0).u32(uint32_t(sequence.s.size())).raw(sequence.s);
    b.ex(0x00090010, "LO", "KELDRIN ");
    b.ex(0x00091010, "UN", "\x01\x02\x03\x04");
    b.ex(0x00100010, "PN", "Doe^John");
    b.ex(0x00100020, "LO", "PID7");
    b.ex(0x00204000, "UT", "long text ");
    b.ex(0x00280010, "US", u16le(2));
    b.ex(0x00280011, "US", u16le(2));
    b.ex(0x00280100, "US", u16le(8));
    b.ex(0x7FE00008, "OF", std::string(8, '\x11'));
    b.ex(0x7FE00010, "OB", "abcd");
    return b.s;
}

// Encapsulated pixel data: an empty offset table and two fragments.
std::string encapsulatedDataSet(std::string* fragments) {
    // The stream is 8 bytes of empty offset table, then 8 + 6, 8 + 4 and 8 for the delimiter, 42
    // in all. It is handed back apart from the data set so that a test can look for it byte for
    // byte.
    Bytes f;
    f.tag(0xFFFEE000).u32(0);
    f.tag(0xFFFEE000).u32(6).raw("\xFF\xD8jpeg");
    f.tag(0xFFFEE000).u32(4).raw("\xFF\xD9xy");
    f.tag(0xFFFEE0DD).u32(0);
    *fragments = f.s;
    Bytes b;
    b.ex(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26));
    b.ex(0x00100010, "PN", "Doe^John");
    b.ex(0x00280100, "US", u16le(8));
    // Undefined length is what marks the pixel data as encapsulated; its end is the sequence
    // delimiter that closes f.
    b.tag(0x7FE00010).raw("OB").u16(0).u32(0xFFFFFFFF).raw(f.s);
    return b.s;
}

class Part10Test : public DcmFileTest {
  protected:
    std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Drops padding of either kind, so that a UI and a PN compare by their text; use value() where
    // the pad byte itself matters.
    std::string text(DcmObject** o, uint32_t tag) {
        std::string v = value(o, tag);
        while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.pop_back();
        return v;
    }
};

TEST_F(Part10Test, MetaGroupLayout) {
    const std::string head = metaBytes("1.2.840.10008.1.2.1");
    EXPECT_EQ(head.substr(0, 128), std::string(128, '\0'));
    EXPECT_EQ(head.substr(128, 4), "DICM");
    // (0002,0000) UL 4 holds the length of everything after it.
    EXPECT_EQ(head.substr(132, 8), std::string("\x02\x00\x00\x00UL\x04\x00", 8));
    // Offset 140 is 128 + 4 for preamble and DICM plus 8 for tag, VR and short length; the 4-byte
    // value ends at 144, where the counting starts.
    uint32_t groupLength = 0;
    std::memcpy(&groupLength, head.data() + 140, 4);
    EXPECT_EQ(groupLength, head.size() - 144);
    // OB has the long explicit header: tag 4, VR 2, two reserved bytes, length 4, then the two
    // value bytes, 14 in all.
    EXPECT_EQ(head.substr(144, 14),
              std::string("\x02\x00\x01\x00OB\x00\x00\x02\x00\x00\x00\x00\x01", 14));
    EXPECT_TRUE(dcmIsPart10(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
    // DICM ends at byte 132, so 135 bytes hold the marker and are still refused: the check wants
    // more than the marker.
    EXPECT_FALSE(dcmIsPart10(reinterpret_cast<const unsigned char*>(head.data()), 135));

    // Read back: every element, odd values padded (UI with NUL, SH and AE with a blank).
    std::string path = writeFile("meta.dcm", head + explicitDataSet());
    DcmObject* o = nullptr;
    // Implicit is asked for although the data set is explicit. The option counts for bare files;
    // here the transfer syntax in the meta group decides.
    ASSERT_EQ(dcm->DCM_OpenStoredFile(path.c_str(), DcmOptions::ImplicitLittleEndian, &o),
              DCM_NORMAL);
    EXPECT_TRUE(o->hasPreamble);
    EXPECT_EQ(ul(&o, 0x00020000), groupLength);
    EXPECT_EQ(value(&o, 0x00020001), std::string("\x00\x01", 2));
    EXPECT_EQ(value(&o, 0x00020002), std::string("1.2.840.10008.5.1.4.1.1.7\0", 26));
    EXPECT_EQ(value(&o, 0x00020003), std::string("1.2.3.4.5\0", 10));
    EXPECT_EQ(text(&o, 0x00020010), "1.2.840.10008.1.2.1");
    EXPECT_EQ(value(&o, 0x00020012), std::string("2.25.344909387202652034351932\0", 30));
    EXPECT_EQ(value(&o, 0x00020013), "VASTRO17APR98 ");
    EXPECT_EQ(value(&o, 0x00020016), "GDCMSCU ");
    dcm->DCM_CloseObject(&o);

    // No source AE title: the element is left out.
    DcmFileMeta meta = metaFor("1.2.840.10008.1.2.1");
    meta.sourceApplicationEntityTitle.clear();
    std::vector<unsigned char> bare = dcmFileMetaBytes(meta);
    EXPECT_EQ(bare.size(), head.size() - 16);
}

TEST_F(Part10Test, EveryStoredFormReads) {
    std::string fragments;
    const std::string encapsulated = encapsulatedDataSet(&fragments);
    Bytes implicitSet;
    implicitSet.el(0x00100010, "Doe^John").el(0x00280100, u16le(8)).el(0x7FE00010, "abcd");
    struct Case {
        const char* name;
        std::string bytes;
        // The encoding to assume for a file without a meta group. The Part-10 rows pass implicit
        // even where their data is explicit or encapsulated, which shows that the meta group wins
        // over it.
        uint32_t bareOptions;
        bool part10;
    };
    const Case cases[] = {
        {"bare implicit", implicitSet.s, DcmOptions::ImplicitLittleEndian, false},
        {"bare explicit", explicitDataSet(), DcmOptions::ExplicitLittleEndian, false},
        {"Part-10 implicit", metaBytes("1.2.840.10008.1.2") + implicitSet.s,
         DcmOptions::ImplicitLittleEndian, true},
        {"Part-10 explicit, later VRs", metaBytes("1.2.840.10008.1.2.1") + explicitDataSet(),
         DcmOptions::ImplicitLittleEndian, true},
        {"Part-10 deflated", metaBytes("1.2.840.10008.1.2.1.99") + deflateRaw(explicitDataSet()),
         DcmOptions::ImplicitLittleEndian, true},
        {"Part-10 JPEG baseline", metaBytes("1.2.840.10008.1.2.4.50") + encapsulated,
         DcmOptions::ImplicitLittleEndian, true},
        {"Part-10 RLE", metaBytes("1.2.840.10008.1.2.5") + encapsulated,
         DcmOptions::ImplicitLittleEndian, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        std::string path = writeFile("obj.dcm", c.bytes);
        DcmObject* o = nullptr;
        // Without group lengths kept, the meta group's still ends the meta group.
        ASSERT_EQ(
            dcm->DCM_OpenStoredFile(path.c_str(), c.bareOptions | DcmOptions::OmitGroupLengths, &o),
            DCM_NORMAL)
            << ConditionClass::textAt(0);
        EXPECT_EQ(text(&o, 0x00100010), "Doe^John");
        dcm->DCM_CloseObject(&o);
        ASSERT_EQ(
            dcm->DCM_OpenStoredFile(path.c_str(), c.bareOptions | DcmOptions::NormaliseText, &o),
            DCM_NORMAL)
            << ConditionClass::textAt(0);
        EXPECT_EQ(o->hasPreamble, c.part10);
        EXPECT_STREQ(o->fileName, path.c_str());
        EXPECT_EQ(text(&o, 0x00100010), "Doe^John");
        DcmElementItem* px = item(o, 0x7FE00010);
        ASSERT_NE(px, nullptr);
        // Undefined length shows encapsulated data, whose value is the whole stream with offset
        // table, item headers and delimiter; native data is the plain bytes.
        if (px->element.length == DCM_UNDEFINED_LENGTH) {
            EXPECT_EQ(value(&o, 0x7FE00010), fragments);
        } else {
            EXPECT_EQ(value(&o, 0x7FE00010), "abcd");
        }
        // The case names select the checks, so renaming a row can silently drop them.
        if (std::string(c.name).find("later") != std::string::npos ||
            std::string(c.name).find("deflated") != std::string::npos) {
            EXPECT_EQ(item(o, 0x00091010)->element.vr, DCM_UN);
            EXPECT_EQ(item(o, 0x00204000)->element.vr, DCM_UT);
            EXPECT_EQ(item(o, 0x7FE00008)->element.vr, DCM_OF);
            EXPECT_EQ(value(&o, 0x00091010), "\x01\x02\x03\x04");
            // A public tag sent as UN gets its dictionary VR, while the private 0009,1010 above is
            // unknown to the dictionary and stays UN. The two UN sequences below are likewise
            // turned into items.
            EXPECT_EQ(item(o, 0x00080020)->element.vr, DCM_DA);
            std::vector<DcmObject*> referenced = items(o, 0x00081110);
            ASSERT_EQ(referenced.size(), 1u);
            EXPECT_EQ(text(&referenced[0], 0x00081150), "1.2.3");
            std::vector<DcmObject*> region = items(o, 0x00082218);
            ASSERT_EQ(region.size(), 1u);
            EXPECT_EQ(text(&region[0], 0x00080102), "SRT");
        }
        // The dump goes beside the stored file and shows the later text VRs.
        dcm->clearDumpList();
        EXPECT_EQ(dcm->DCM_DumpElements(&o, 0, 1, 0), DCM_NORMAL);
        EXPECT_EQ(dcm->dumpList().value("00100010"), "Doe^John");
        std::string dump = readFile(dir + "/obj.txt");
        EXPECT_NE(dump.find("PAT Patient Name=Doe^John"), std::string::npos) << dump;
        // Only the explicit data set carries a study date. It arrived as UN, and the newline after
        // the value shows that it is printed as plain text.
        if (dump.find("Study Date") != std::string::npos) {
            EXPECT_NE(dump.find("ID Study Date=20020101\n"), std::string::npos) << dump;
        }
        if (c.part10) {
            EXPECT_NE(dump.find("=GDCMSCU"), std::string::npos) << dump;
        }
        // Previews read the pixel data from the stored file, or from the inflated copy.
        DcmPixelDataLocation at{};
        ASSERT_EQ(dcm->DCM_GetPixelDataLocation(&o, &at), DCM_NORMAL);
        const bool deflated = std::string(c.name).find("deflated") != std::string::npos;
        // Inflated data has no place in the stored file, so only a deflated one comes with a
        // descriptor of a copy, and fileOffset then counts in that copy.
        EXPECT_EQ(at.copyFd >= 0, deflated);
        if (deflated) {
            char bytes[4] = {};
            ASSERT_EQ(::pread(at.copyFd, bytes, 4, at.fileOffset), 4);
            EXPECT_EQ(std::string(bytes, 4), "abcd");
        }
        dcm->DCM_CloseObject(&o);
    }
}

TEST_F(Part10Test, MalformedStoredFilesFailCleanly) {
    const std::string meta = metaBytes("1.2.840.10008.1.2.1.99");
    const std::string deflated = deflateRaw(explicitDataSet());
    std::string badMeta = metaBytes("1.2.840.10008.1.2.1");
    // Element (0002,0001) starts at 144 and its VR follows the 4-byte tag, so OB becomes ?B.
    badMeta[144 + 4] = '?';  // the VR of (0002,0001)
    struct Case {
        const char* name;
        std::string bytes;
        CONDITION first;
    };
    const Case cases[] = {
        {"deflated garbage", meta + std::string(200, '\x5a'), DCM_INFLATEFAILED},
        {"deflated stream cut short", meta + deflated.substr(0, deflated.size() / 2),
         DCM_INFLATEFAILED},
        {"meta group with an unknown VR", badMeta + explicitDataSet(), DCM_BADMETAGROUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        std::string path = writeFile("bad.dcm", c.bytes);
        // A non-null start value gives the null check below its meaning: the failed open itself
        // has to reset o.
        DcmObject* o = reinterpret_cast<DcmObject*>(1);
        EXPECT_EQ(dcm->DCM_OpenStoredFile(path.c_str(), DcmOptions::ImplicitLittleEndian, &o),
                  DCM_FILEOPENFAILED);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(ConditionClass::conditionAt(0), c.first) << ConditionClass::textAt(0);
    }
}

// The anonymiser's round trip: open, change a value, write back in place.
TEST_F(Part10Test, WrittenBackInItsFormAndTransferSyntax) {
    std::string fragments;
    const std::string encapsulated = encapsulatedDataSet(&fragments);
    struct Case {
        const char* name;
        std::string bytes;
        const char* syntax;
    };
    const Case cases[] = {
        {"explicit", metaBytes("1.2.840.10008.1.2.1") + explicitDataSet(), "1.2.840.10008.1.2.1"},
        {"deflated", metaBytes("1.2.840.10008.1.2.1.99") + deflateRaw(explicitDataSet()),
         "1.2.840.10008.1.2.1.99"},
        {"JPEG 2000", metaBytes("1.2.840.10008.1.2.4.90") + encapsulated, "1.2.840.10008.1.2.4.90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        std::string path = writeFile("rw.dcm", c.bytes);
        DcmObject* o = nullptr;
        ASSERT_EQ(dcm->DCM_OpenStoredFile(path.c_str(), DcmOptions::ImplicitLittleEndian, &o),
                  DCM_NORMAL);
        DcmElement name{};
        name.tag = 0x00100010;
        name.vr = DCM_PN;
        // The length stays 0, since DCM_ModifyElement takes it from the text. ANON^1 has 6 bytes
        // against 8 in Doe^John, so the data after it moves in the file.
        name.value = const_cast<char*>("ANON^1");
        ASSERT_EQ(dcm->DCM_ModifyElement(&o, &name, 1, nullptr, 0, nullptr), DCM_NORMAL);
        // The target is the file that o was read from, and implicit is passed for all rows: form
        // and syntax come from the object, not from the option.
        ASSERT_EQ(dcm->DCM_WriteStoredFile(&o, DcmOptions::ImplicitLittleEndian, path.c_str()),
                  DCM_NORMAL)
            << ConditionClass::textAt(0);
        dcm->DCM_CloseObject(&o);

        const std::string written = readFile(path);
        ASSERT_TRUE(
            dcmIsPart10(reinterpret_cast<const unsigned char*>(written.data()), written.size()));
        ASSERT_EQ(dcm->DCM_OpenStoredFile(path.c_str(), DcmOptions::ImplicitLittleEndian, &o),
                  DCM_NORMAL)
            << ConditionClass::textAt(0);
        EXPECT_EQ(text(&o, 0x00020010), c.syntax);
        EXPECT_EQ(value(&o, 0x00020016), "GDCMSCU ");
        EXPECT_EQ(text(&o, 0x00100010), "ANON^1");
        if (std::string(c.name) == "JPEG 2000") {
            EXPECT_EQ(value(&o, 0x7FE00010), fragments);
            EXPECT_NE(written.find(fragments), std::string::npos);
        } else {
            EXPECT_EQ(value(&o, 0x00091010), "\x01\x02\x03\x04");
            EXPECT_EQ(item(o, 0x00204000)->element.vr, DCM_UT);
            EXPECT_EQ(value(&o, 0x7FE00008), std::string(8, '\x11'));
        }
        if (std::string(c.name) == "deflated") {
            // Everything after the meta group is one raw deflate stream.
            const size_t metaEnd = metaBytes(c.syntax).size();
            // Changing the name touches no group 0002 element, so the meta group must come back
            // identical; this also confirms that metaEnd is the right place to start inflating.
            EXPECT_EQ(written.substr(0, metaEnd), metaBytes(c.syntax));
            EXPECT_NE(inflateRaw(written.substr(metaEnd)).find("ANON^1"), std::string::npos);
        }
        dcm->DCM_CloseObject(&o);
    }
    // Without a preamble the object goes back bare in the byte order asked for.
    Bytes bare;
    bare.el(0x00100010, "Doe^John").el(0x00100020, "PID7");
    std::string path = writeFile("bare.dcm", bare.s);
    DcmObject* o = nullptr;
    ASSERT_EQ(dcm->DCM_OpenStoredFile(path.c_str(), DcmOptions::ImplicitLittleEndian, &o),
              DCM_NORMAL);
    ASSERT_EQ(dcm->DCM_WriteStoredFile(&o, DcmOptions::ImplicitLittleEndian, path.c_str()),
              DCM_NORMAL);
    dcm->DCM_CloseObject(&o);
    // Elements of 8 + 8 and 8 + 4 bytes, 28 in all, come back the same: no preamble, meta group or
    // group length is added.
    EXPECT_EQ(readFile(path), bare.s);
}

}  // namespace
