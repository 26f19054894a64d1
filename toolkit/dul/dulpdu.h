// In-memory forms of the upper layer's PDUs and the bounds-checked byte reader and
// writer every parser and serialiser of this directory goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dulstructures.h"

// PDU types.
enum : uint8_t {
    DUL_TYPEASSOCIATERQ = 0x01,
    DUL_TYPEASSOCIATEAC = 0x02,
    DUL_TYPEASSOCIATERJ = 0x03,
    DUL_TYPEDATA = 0x04,
    DUL_TYPERELEASERQ = 0x05,
    DUL_TYPERELEASERP = 0x06,
    DUL_TYPEABORT = 0x07,
};

// Item and sub-item types.
enum : uint8_t {
    DUL_TYPEAPPLICATIONCONTEXT = 0x10,
    DUL_TYPEPRESENTATIONCONTEXTRQ = 0x20,
    DUL_TYPEPRESENTATIONCONTEXTAC = 0x21,
    DUL_TYPEABSTRACTSYNTAX = 0x30,
    DUL_TYPETRANSFERSYNTAX = 0x40,
    DUL_TYPEUSERINFO = 0x50,
    DUL_TYPEMAXLENGTH = 0x51,
    DUL_TYPEIMPLEMENTATIONCLASSUID = 0x52,
    DUL_TYPESCUSCPROLE = 0x54,
    DUL_TYPEIMPLEMENTATIONVERSIONNAME = 0x55,
    DUL_TYPESOPCLASSEXTENDED = 0x56,
};

constexpr uint32_t DUL_PDU_HEAD_LENGTH = 6;
constexpr uint32_t DUL_ASSOCIATE_FIXED_LENGTH = 74;  // head included
constexpr uint32_t DUL_SIMPLE_PDU_LENGTH = 10;
constexpr uint32_t DUL_DATA_PDU_HEAD_LENGTH = 12;
// Longest A-ASSOCIATE-RQ/-AC accepted from a peer, head included.
constexpr uint32_t DUL_MAX_ASSOCIATE_PDU = 1024 * 1024;

struct DulSubItem : LstNode {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    char data[DUL_LEN_UID + 1] = {};
};

struct DulPresentationContextItem : LstNode {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    uint8_t contextID = 0;
    uint8_t reserved1 = 0;
    uint8_t result = 0;
    uint8_t reserved2 = 0;
    DulSubItem abstractSyntax;
    LST_HEAD transferSyntaxList = nullptr;  // of DulSubItem
};

struct DulMaxLengthItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    uint32_t maxLength = 0;
};

struct DulRoleItem : LstNode {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    char SOPClassUID[DUL_LEN_UID + 1] = {};
    uint8_t scuRole = 0;
    uint8_t scpRole = 0;
};

struct DulExtendedItem : LstNode {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    char SOPClassUID[DUL_LEN_UID + 1] = {};
    uint8_t info[DUL_LEN_EXTENDED] = {};
    uint8_t infoLength = 0;
};

struct DulUserInfoItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    DulMaxLengthItem maxLength;
    DulSubItem implementationClassUID;
    DulSubItem implementationVersionName;
    LST_HEAD SCUSCPRoleList = nullptr;           // of DulRoleItem
    LST_HEAD extendedNegotiationList = nullptr;  // of DulExtendedItem
};

struct DulAssociatePdu {
    uint8_t type = 0;
    uint8_t reserved1 = 0;
    uint32_t length = 0;
    uint16_t protocol = 0;
    uint8_t reserved2[2] = {};
    char calledAPTitle[DUL_LEN_TITLE + 1] = {};
    char callingAPTitle[DUL_LEN_TITLE + 1] = {};
    uint8_t reserved3[32] = {};
    DulSubItem applicationContext;
    LST_HEAD presentationContextList = nullptr;  // of DulPresentationContextItem
    DulUserInfoItem userInfo;
};

// A-ASSOCIATE-RJ, A-RELEASE-RQ, A-RELEASE-RP and A-ABORT.
struct DulSimplePdu {
    uint8_t type = 0;
    uint8_t reserved1 = 0;
    uint32_t length = 4;
    uint8_t reserved2 = 0;
    uint8_t result = 0;  // byte 7: RJ result, otherwise 0
    uint8_t source = 0;  // byte 8
    uint8_t reason = 0;  // byte 9
};

struct DulDataPduHead {
    uint8_t type = DUL_TYPEDATA;
    uint8_t reserved = 0;
    uint32_t length = 0;
    uint32_t presentationDataLength = 0;
    uint8_t presentationContextID = 0;
    uint8_t messageControlHeader = 0;
    const void* data = nullptr;
};

// Message control header bits of a PDV item.
constexpr uint8_t DUL_MCH_COMMAND = 0x01;
constexpr uint8_t DUL_MCH_LAST = 0x02;

// Frees the lists of a parsed or built A-ASSOCIATE PDU and their nodes; the record
// itself stays. Safe on a record whose lists were never made.
void dulFreeAssociatePduLists(DulAssociatePdu& pdu);

// Reads big-endian fields from a fixed span and refuses to pass its end. Every read
// either takes the whole field or nothing; after a refusal ok() stays false.
class DulByteReader {
  public:
    DulByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool u8(uint8_t& value) {
        if (!need(1)) return false;
        value = data_[pos_++];
        return true;
    }
    bool u16(uint16_t& value) {
        if (!need(2)) return false;
        value = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& value) {
        if (!need(4)) return false;
        value = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
                (uint32_t(data_[pos_ + 2]) << 8) | uint32_t(data_[pos_ + 3]);
        pos_ += 4;
        return true;
    }
    bool bytes(void* out, size_t n) {
        if (!need(n)) return false;
        if (n > 0) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    // n bytes of text into a fixed field, cut to fit the field and terminated.
    template <size_t N>
    bool text(char (&field)[N], size_t n) {
        if (!need(n)) return false;
        dulCopyField(field, reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return true;
    }
    bool skip(size_t n) {
        if (!need(n)) return false;
        pos_ += n;
        return true;
    }
    // A reader over the next n bytes, which this reader then passes over. When fewer
    // than n are left, both readers are spent.
    DulByteReader sub(size_t n) {
        if (!need(n)) return DulByteReader(nullptr, 0, false);
        DulByteReader inner(data_ + pos_, n);
        pos_ += n;
        return inner;
    }

    // An item or sub-item: its head (type, reserved byte, 16-bit length) and a reader over
    // its value. When the head or the value does not fit, both readers are spent.
    DulByteReader item(uint8_t& type, uint8_t& reserved, uint16_t& length) {
        u8(type);
        u8(reserved);
        u16(length);
        return sub(length);
    }

    size_t remaining() const { return size_ - pos_; }
    size_t position() const { return pos_; }
    bool ok() const { return ok_; }
    const uint8_t* current() const { return data_ + pos_; }

  private:
    DulByteReader(const uint8_t* data, size_t size, bool ok) : data_(data), size_(size), ok_(ok) {}
    bool need(size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// One PDV item of a P-DATA-TF: its 4-byte length, the presentation context ID, the message
// control header and the fragment, which pdv then points at. False, the reader spent,
// when the item does not fit or is shorter than its two header bytes.
inline bool dulReadPdvItem(DulByteReader& in, DulPdv* pdv) {
    uint32_t length = 0;
    uint8_t context = 0, control = 0;
    if (!in.u32(length) || length < 2 || !in.u8(context) || !in.u8(control)) return false;
    const uint8_t* fragment = in.current();
    if (!in.skip(length - 2)) return false;
    pdv->fragmentLength = length - 2;
    pdv->presentationContextID = context;
    pdv->pdvType = (control & DUL_MCH_COMMAND) ? DUL_COMMANDPDV : DUL_DATASETPDV;
    pdv->lastFragment = (control & DUL_MCH_LAST) ? 1 : 0;
    pdv->data = const_cast<uint8_t*>(fragment);  // the receive buffer the reader walks
    return true;
}

// Writes big-endian fields into a fixed buffer and refuses to pass its end.
class DulByteWriter {
  public:
    DulByteWriter(uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool u8(uint8_t value) {
        if (!need(1)) return false;
        data_[pos_++] = value;
        return true;
    }
    bool u16(uint16_t value) {
        if (!need(2)) return false;
        data_[pos_++] = static_cast<uint8_t>(value >> 8);
        data_[pos_++] = static_cast<uint8_t>(value);
        return true;
    }
    bool u32(uint32_t value) {
        if (!need(4)) return false;
        for (int shift = 24; shift >= 0; shift -= 8)
            data_[pos_++] = static_cast<uint8_t>(value >> shift);
        return true;
    }
    bool bytes(const void* in, size_t n) {
        if (!need(n)) return false;
        if (n > 0) std::memcpy(data_ + pos_, in, n);
        pos_ += n;
        return true;
    }
    bool fill(uint8_t value, size_t n) {
        if (!need(n)) return false;
        std::memset(data_ + pos_, value, n);
        pos_ += n;
        return true;
    }

    // A length field written as 0 and filled in by patch16/patch32 once what it counts has
    // been written: the length is then exactly the bytes written behind the field.
    size_t mark16() {
        const size_t at = pos_;
        u16(0);
        return at;
    }
    size_t mark32() {
        const size_t at = pos_;
        u32(0);
        return at;
    }
    void patch16(size_t at) { patch(at, 2, 0xffff); }
    void patch32(size_t at) { patch(at, 4, 0xffffffff); }
    // An item or sub-item head (type, reserved byte) and its marked 16-bit length.
    size_t itemHead(uint8_t type, uint8_t reserved) {
        u8(type);
        u8(reserved);
        return mark16();
    }
    // An item whose value is the n bytes given.
    bool item(uint8_t type, uint8_t reserved, const void* value, size_t n) {
        const size_t length = itemHead(type, reserved);
        bytes(value, n);
        patch16(length);
        return ok_;
    }
    size_t position() const { return pos_; }
    bool ok() const { return ok_; }

  private:
    bool need(size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    void patch(size_t at, size_t width, uint64_t limit) {
        if (!ok_) return;
        const uint64_t length = pos_ - at - width;
        if (length > limit) {
            ok_ = false;
            return;
        }
        for (size_t i = 0; i < width; ++i)
            data_[at + i] = static_cast<uint8_t>(length >> (8 * (width - 1 - i)));
    }
    uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};
