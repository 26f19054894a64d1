// A complete set of data-object classes bound to an in-memory log, and small helpers that
// build elements and byte streams for the tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "settings.h"
#include "synchlog.h"
#include "uid.h"

// Gives each test a fresh set of data-object classes that log to memory, and short helpers to fill
// an object, look inside it, export it and import it. SetUp builds the classes in dependency
// order, and TearDown removes the temporary directories and empties the condition stack. Helpers
// such as addText and addSequence go through DCM_AddElement, value reads back through the public
// calls, while item, group and items walk the object's lists directly. Bytes builds the expected
// or input streams independently of the writer under test, so a mistake shared by writer and
// reader still shows up.
class DcmTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The condition stack is reached through static calls, so it is not tied to one
        // ConditionClass object. Conditions left by an earlier test would otherwise shift the
        // indexes this test looks at.
        ConditionClass::clearForTest();
        // Built first because the other four classes are constructed with *cond.
        cond = std::make_unique<ConditionClass>(settings, &log);
        support = std::make_unique<DCMsupport>(settings, *cond);
        dictionary = std::make_unique<DCMdictionary>(settings, *cond);
        uids = std::make_unique<UIDclass>(settings, *cond);
        dcm = std::make_unique<DCM>(settings, *cond, *support, *dictionary, nullptr, false);
    }
    void TearDown() override {
        for (const std::string& dir : tempDirs_)
            (void)std::system(("rm -rf '" + dir + "'").c_str());
        ConditionClass::clearForTest();
    }

    // A fresh directory under /tmp, removed with everything in it after the test.
    std::string makeTempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/keldrin_dcm_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        // A null pointer cannot be turned into a std::string, so a failed mkdtemp stores a fixed
        // name; the test goes on and its file operations fail visibly.
        tempDirs_.push_back(made != nullptr ? made : "/nonexistent");
        return tempDirs_.back();
    }

    // Conditions now on the stack, bottom first.
    std::vector<CONDITION> stack() const {
        std::vector<CONDITION> out;
        for (int i = 0; i < ConditionClass::depth(); ++i)
            out.push_back(ConditionClass::conditionAt(i));
        return out;
    }
    bool logHas(const std::string& line) const {
        for (const std::string& l : view.lines()) {
            if (l == line) return true;
        }
        return false;
    }

    // The caller closes the object with DCM_CloseObject, unless it is handed to addSequence, after
    // which the parent owns it.
    DcmObject* create(uint32_t options = DcmOptions::ImplicitLittleEndian) {
        DcmObject* o = nullptr;
        EXPECT_EQ(dcm->DCM_CreateObject(&o, options), DCM_NORMAL);
        return o;
    }
    CONDITION addText(DcmObject** o, uint32_t tag, DcmVR vr, const std::string& text) {
        DcmElement e{};
        e.tag = tag;
        e.vr = vr;
        // The length is the text without padding: "ABC" is added with length 3, although it is
        // exported with length 4.
        e.length = static_cast<uint32_t>(text.size());
        // The cast is needed because DcmElement holds a non-const pointer. Callers pass temporary
        // strings and read the element later, so the tests depend on the object not keeping this
        // pointer.
        e.value = const_cast<char*>(text.data());
        return dcm->DCM_AddElement(o, &e);
    }
    // The length counts bytes, not values: three uint16_t values need 6. The bytes are taken in
    // the host's order.
    CONDITION addBinary(DcmObject** o, uint32_t tag, DcmVR vr, const void* value, uint32_t length) {
        DcmElement e{};
        e.tag = tag;
        e.vr = vr;
        e.length = length;
        e.value = const_cast<void*>(value);
        return dcm->DCM_AddElement(o, &e);
    }
    CONDITION addUS(DcmObject** o, uint32_t tag, uint16_t v) {
        return addBinary(o, tag, DCM_US, &v, 2);
    }
    CONDITION addUL(DcmObject** o, uint32_t tag, uint32_t v) {
        return addBinary(o, tag, DCM_UL, &v, 4);
    }
    // Adds a sequence whose items are the given objects (the object takes them over).
    CONDITION addSequence(DcmObject** o, uint32_t tag, std::vector<DcmObject*> items) {
        // An empty items vector still passes a list, with no nodes in it. That differs from an SQ
        // element whose value is null.
        LST_HEAD list = LIST_New();
        for (DcmObject* item : items) {
            // Nodes are freed with free() by the object: allocate them the same way.
            DcmSequenceItem* node =
                static_cast<DcmSequenceItem*>(std::calloc(1, sizeof(DcmSequenceItem)));
            node->object = item;
            LIST_Append(list, node);
        }
        DcmElement e{};
        e.tag = tag;
        e.vr = DCM_SQ;
        e.length = DCM_UNDEFINED_LENGTH;
        e.value = list;
        return dcm->DCM_AddElement(o, &e);
    }
    // Value of an element as bytes ("" when missing).
    std::string value(DcmObject** o, uint32_t tag, DcmVR vr = DCM_UK) {
        // Asks for the size first, so the buffer can be made to fit before the value is fetched
        // into it.
        uint32_t size = 0;
        if (dcm->DCM_GetElementSize(o, tag, &size) != DCM_NORMAL) {
            cond->COND_TakeCondition(true);
            return "<missing>";
        }
        // Encapsulated values are handed out as their fragment stream.
        if (size == DCM_UNDEFINED_LENGTH) size = item(*o, tag)->streamLength;
        std::string out(size, '\0');
        DcmElement e{};
        e.tag = tag;
        e.vr = vr;
        e.length = size;
        e.value = out.data();
        uint32_t got = 0;
        CONDITION c = dcm->DCM_GetElementValue(o, &e, &got, nullptr);
        if (c != DCM_NORMAL) return "<error>";
        // Trims the buffer to the byte count that was delivered, which may differ from the size
        // asked for.
        out.resize(got);
        return out;
    }
    // Gives the first 16-bit value of the element, so 1\512 yields 1, and 0 when there are fewer
    // than two bytes.
    uint16_t us(DcmObject** o, uint32_t tag) {
        std::string v = value(o, tag);
        uint16_t x = 0;
        if (v.size() >= 2) std::memcpy(&x, v.data(), 2);
        return x;
    }
    uint32_t ul(DcmObject** o, uint32_t tag) {
        std::string v = value(o, tag);
        uint32_t x = 0;
        if (v.size() >= 4) std::memcpy(&x, v.data(), 4);
        return x;
    }
    // Searches the object's own elements, not those inside sequence items. The result points into
    // the object and is dangling once that is closed.
    DcmElementItem* item(DcmObject* o, uint32_t tag) {
        for (LstNode* g = LIST_First(o->groups); g; g = g->next) {
            for (LstNode* n = LIST_First(static_cast<DcmGroupItem*>(g)->elements); n; n = n->next) {
                DcmElementItem* it = static_cast<DcmElementItem*>(n);
                if (it->element.tag == tag) return it;
            }
        }
        return nullptr;
    }
    DcmGroupItem* group(DcmObject* o, uint16_t number) {
        for (LstNode* g = LIST_First(o->groups); g; g = g->next) {
            if (static_cast<DcmGroupItem*>(g)->group == number)
                return static_cast<DcmGroupItem*>(g);
        }
        return nullptr;
    }
    // A missing tag, an element of another VR and a sequence without items all give an empty
    // vector, so a test that cares must check the element with item().
    std::vector<DcmObject*> items(DcmObject* o, uint32_t tag) {
        std::vector<DcmObject*> out;
        DcmElementItem* it = item(o, tag);
        if (it == nullptr || it->element.vr != DCM_SQ) return out;
        for (LstNode* n = LIST_First(static_cast<LST_HEAD>(it->element.value)); n; n = n->next) {
            out.push_back(static_cast<DcmSequenceItem*>(n)->object);
        }
        return out;
    }

    // Exports into one byte string.
    CONDITION exportBytes(DcmObject** o, uint32_t options, std::string* out,
                          unsigned long bufferLength = 1024, int* calls = nullptr) {
        std::vector<unsigned char> buffer(bufferLength);
        // The callback is a plain function pointer and cannot capture, so the output string and
        // the call counter travel through the context pointer.
        struct Sink {
            std::string* out;
            int calls;
        } sink{out, 0};
        out->clear();
        CONDITION c = dcm->DCM_ExportStream(
            o, options, buffer.data(), bufferLength,
            [](void* b, unsigned long n, int, void* ctx, ConditionClass*, DUL*) -> CONDITION {
                Sink* s = static_cast<Sink*>(ctx);
                s->out->append(static_cast<const char*>(b), n);
                s->calls++;
                // Any other result would stop the export, as the callback in ExportRefusals shows.
                return DCM_NORMAL;
            },
            &sink);
        if (calls != nullptr) *calls = sink.calls;
        return c;
    }
    CONDITION import(const std::string& bytes, uint32_t options, DcmObject** o) {
        return dcm->DCM_ImportStream(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), options, o);
    }

    // Members are built in this order and destroyed in reverse: view must exist before log, which
    // refers to it, and dcm goes before the classes it was given.
    MemoryLogView view;
    SynchLog log{view};
    SettingsList settings;
    std::unique_ptr<ConditionClass> cond;
    std::unique_ptr<DCMsupport> support;
    std::unique_ptr<DCMdictionary> dictionary;
    std::unique_ptr<UIDclass> uids;
    std::unique_ptr<DCM> dcm;

  private:
    std::vector<std::string> tempDirs_;
};

// A DcmTest with a scratch directory for the files the test writes.
class DcmFileTest : public DcmTest {
  protected:
    void SetUp() override {
        DcmTest::SetUp();
        dir = makeTempDir();
    }
    std::string writeFile(const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the bytes are written out
        // before the path is returned. A file of the same name is replaced.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir;
};

// Little helpers that build encoded streams by hand.
struct Bytes {
    std::string s;
    // Affects numbers and tags written through u16 and u32. Text given to raw, el or ex is copied
    // as it stands, so a number inside a value must already be in the right order.
    bool big = false;
    Bytes& u16(uint16_t v) {
        if (big) {
            s += char(v >> 8);
            s += char(v & 0xff);
        } else {
            s += char(v & 0xff);
            s += char(v >> 8);
        }
        return *this;
    }
    Bytes& u32(uint32_t v) {
        if (big) {
            u16(uint16_t(v >> 16));
            u16(uint16_t(v));
        } else {
            u16(uint16_t(v));
            u16(uint16_t(v >> 16));
        }
        return *this;
    }
    // A tag is two 16-bit numbers, group then element: 0x00100020 becomes 10 00 20 00 in little
    // endian, where u32 would give 20 00 10 00.
    Bytes& tag(uint32_t t) { return u16(uint16_t(t >> 16)).u16(uint16_t(t)); }
    Bytes& raw(const std::string& r) {
        s += r;
        return *this;
    }
    // Implicit VR element.
    Bytes& el(uint32_t t, const std::string& v) { return tag(t).u32(uint32_t(v.size())).raw(v); }
    // Explicit VR element.
    Bytes& ex(uint32_t t, const char* vr, const std::string& v) {
        tag(t).raw(std::string(vr, 2));
        // These VRs have two reserved bytes and a 32-bit length, which makes a 12-byte header; the
        // others have a 16-bit length and 8 bytes in total.
        bool longForm =
            std::string("OB OW SQ UN UT UC UR OF OD OL OV SV UV").find(vr) != std::string::npos;
        if (longForm) {
            u16(0).u32(uint32_t(v.size()));
        } else {
            // The length is cut to 16 bits, so a short-form value must stay below 65536 bytes. No
            // padding is added.
            u16(uint16_t(v.size()));
        }
        return raw(v);
    }
};
