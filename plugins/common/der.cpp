// DER SEQUENCE and INTEGER coding for the RSA key formats of the CDIP interface.
#include "plugins/common/der.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "plugins/common/cdip_errors.h"

namespace cdip {

namespace {
// Largest contents length; keeps tag, length and contents within 32 bits.
constexpr uint64_t kMaxContent = 0xFFFFFFFFull - 6;

// Records the routine, step number and message through ErrRowsAdd and returns 1, the failure
// result of every routine here, so callers can write "return Fail(...)".
int Fail(int routine, int err_no, const char* msg) {
    ErrRowsAdd(routine, err_no, msg);
    return 1;
}

// Writes tag, length and returns the header size.
uint32_t PutHeader(uint8_t* p, uint8_t tag, uint32_t len) {
    // The caller must provide 1 + DerLengthBytes(len) bytes. For example, len 5 writes tag, 05 and
    // returns 2, while len 0x1234 writes tag, 82 12 34 and returns 4.
    p[0] = tag;
    int n = DerLengthBytes(len);
    if (n == 1) {
        p[1] = static_cast<uint8_t>(len);
        return 2;
    }
    p[1] = static_cast<uint8_t>(0x80 | (n - 1));
    for (int i = 0; i < n - 1; ++i) p[2 + i] = static_cast<uint8_t>(len >> (8 * (n - 2 - i)));
    return 1 + n;
}

// Parses the length field at in[1]. Returns 0 and the header size and contents length,
// or -1 when the length uses no or more than 4 bytes, or -2 when it runs past avail.
int ReadLength(const uint8_t* in, uint64_t avail, uint32_t* hdr, uint32_t* len) {
    // in[1] is read without a check, so callers pass at least 2 bytes. A first byte below 0x80 is
    // the short form, where that byte is the length.
    uint8_t b = in[1];
    if (b < 0x80) {
        *hdr = 2;
        *len = b;
        return 0;
    }
    int n = b & 0x7F;
    // 0x80 alone and more than four length bytes are refused, so the value built below always fits
    // 32 bits. For example, 82 01 00 gives hdr 4 and len 256.
    if (n == 0 || n > 4) return -1;
    if (2u + n > avail) return -2;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in[2 + i];
    *hdr = 2 + n;
    *len = v;
    return 0;
}
}  // namespace

void DerFreeItem(DerItem* item) {
    if (!item) return;
    if (item->data) {
        // The bytes are wiped before release because items carry key numbers. Nulling data and len
        // afterwards makes a second call do nothing.
        OPENSSL_cleanse(item->data, item->len);
        free(item->data);
    }
    item->data = nullptr;
    item->len = 0;
}

void DerFreeList(DerList** list) {
    // Takes the head's address so the caller's pointer ends up null and cannot reach freed nodes.
    if (!list) return;
    DerList* node = *list;
    while (node) {
        DerList* next = node->next;
        DerFreeItem(&node->item);
        free(node);
        node = next;
    }
    *list = nullptr;
}

DerList* DerNewNode(const uint8_t* data, uint32_t len) {
    // calloc leaves next null and, for len 0, an item with null data and zero length.
    DerList* node = static_cast<DerList*>(calloc(1, sizeof(DerList)));
    if (!node) {
        Fail(kDerNewNode, 1, "malloc");
        return nullptr;
    }
    if (len > 0) {
        node->item.data = static_cast<uint8_t*>(malloc(len));
        if (!node->item.data) {
            free(node);
            Fail(kDerNewNode, 2, "ini_DATA_BUFFER");
            return nullptr;
        }
        memcpy(node->item.data, data, len);
        node->item.len = len;
    }
    return node;
}

// Counts the whole length field, including its first byte. For example, 200 gives 2 (81 C8), and
// 0x10000 gives 4.
int DerLengthBytes(uint32_t len) {
    if (len < 0x80) return 1;
    if (len < 0x100) return 2;
    if (len <= 0xFFFF) return 3;
    if (len <= 0xFFFFFF) return 4;
    return 5;
}

int DerEncodeSequence(const DerList* list, DerItem* out) {
    // Each list item is already a complete TLV and is copied as is. kMaxContent keeps 1 + 5 +
    // content within 32 bits. For example, items of 3 and 4 bytes give header 30 07 and a total of
    // 9. An empty list gives 30 00.
    ErrRowsReset();
    uint64_t content = 0;
    for (const DerList* n = list; n; n = n->next) content += n->item.len;
    if (content > kMaxContent) return Fail(kDerEncodeSequence, 2, "data too length");
    uint32_t clen = static_cast<uint32_t>(content);
    uint32_t total = 1 + DerLengthBytes(clen) + clen;
    uint8_t* buf = static_cast<uint8_t*>(malloc(total));
    // Step 1 marks a failure for an empty list, step 3 a failure for a non-empty one.
    if (!buf) return Fail(kDerEncodeSequence, list ? 3 : 1, "memory");
    uint32_t pos = PutHeader(buf, 0x30, clen);
    for (const DerList* n = list; n; n = n->next) {
        if (n->item.len) memcpy(buf + pos, n->item.data, n->item.len);
        pos += n->item.len;
    }
    out->data = buf;
    out->len = total;
    return 0;
}

int DerDecodeSequence(const uint8_t* in, uint32_t len, DerList** out) {
    ErrRowsReset();
    if (!in || len < 2) return Fail(kDerDecodeSequence, 1, "data length less than 2");
    if (in[0] != 0x30) return Fail(kDerDecodeSequence, 2, "tag type error");
    uint32_t hdr = 0, clen = 0;
    if (ReadLength(in, len, &hdr, &clen) != 0) return Fail(kDerDecodeSequence, 3, "data length");
    // The input must be exactly one SEQUENCE; a shorter contents field or trailing bytes are
    // refused.
    if (static_cast<uint64_t>(hdr) + clen != len) return Fail(kDerDecodeSequence, 4, "data length");

    DerList* head = nullptr;
    DerList** tail = &head;
    uint32_t pos = hdr;
    // Each element is copied whole, header included, in input order through the tail pointer.
    // Element tags are not checked. On any failure the nodes already built are freed and *out is
    // left unchanged.
    while (pos < len) {
        uint32_t left = len - pos;
        if (left < 2) {
            DerFreeList(&head);
            return Fail(kDerDecodeSequence, 11, "data length");
        }
        uint32_t ehdr = 0, elen = 0;
        int r = ReadLength(in + pos, left, &ehdr, &elen);
        if (r == -1 || r == -2) {
            DerFreeList(&head);
            return Fail(kDerDecodeSequence, r == -1 ? 8 : 9, "data length");
        }
        if (static_cast<uint64_t>(ehdr) + elen > left) {
            DerFreeList(&head);
            return Fail(kDerDecodeSequence, 9, "data length");
        }
        DerList* node = DerNewNode(in + pos, ehdr + elen);
        if (!node) {
            // Step 6 marks a failure on the first element, step 7 a failure on a later one.
            int first = head == nullptr;
            DerFreeList(&head);
            return Fail(kDerDecodeSequence, first ? 6 : 7, "new ASN1_SEQUENCE");
        }
        *tail = node;
        tail = &node->next;
        pos += ehdr + elen;
    }
    *out = head;
    return 0;
}

int DerEncodeInteger(const uint8_t* bytes, uint32_t len, DerItem* out) {
    ErrRowsReset();
    if (len == 0) return Fail(kDerEncodeInteger, 1, "data length equal zero");
    if (!bytes) return Fail(kDerEncodeInteger, 4, "data length");
    // The bytes are a big-endian magnitude. A set top bit gets a leading 00 so the INTEGER reads
    // as positive. For example, 80 01 encodes as 02 03 00 80 01. Leading zeros already in the
    // input are kept.
    uint32_t pad = (bytes[0] & 0x80) ? 1 : 0;
    uint64_t content = static_cast<uint64_t>(len) + pad;
    if (content > kMaxContent) return Fail(kDerEncodeInteger, 2, "data too length");
    uint32_t clen = static_cast<uint32_t>(content);
    uint32_t total = 1 + DerLengthBytes(clen) + clen;
    uint8_t* buf = static_cast<uint8_t*>(malloc(total));
    if (!buf) return Fail(kDerEncodeInteger, 3, "memory");
    uint32_t pos = PutHeader(buf, 0x02, clen);
    if (pad) buf[pos++] = 0x00;
    memcpy(buf + pos, bytes, len);
    out->data = buf;
    out->len = total;
    return 0;
}

int DerDecodeInteger(const uint8_t* in, uint32_t len, DerItem* out) {
    ErrRowsReset();
    if (!in || len < 2) return Fail(kDerDecodeInteger, 1, "data length less than 2");
    if (in[0] != 0x02) return Fail(kDerDecodeInteger, 2, "tag type");
    uint32_t hdr = 0, clen = 0;
    if (ReadLength(in, len, &hdr, &clen) != 0) return Fail(kDerDecodeInteger, 3, "data length");
    if (static_cast<uint64_t>(hdr) + clen != len) return Fail(kDerDecodeInteger, 4, "data length");
    if (clen == 0) return Fail(kDerDecodeInteger, 5, "data length");
    const uint8_t* p = in + hdr;
    // Removes at most one leading 00, and only when other bytes follow. So 02 03 00 80 01 gives 80
    // 01, while 02 01 00 keeps the single 00.
    if (clen > 1 && p[0] == 0x00) {
        ++p;
        --clen;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(clen));
    if (!buf) return Fail(kDerDecodeInteger, 6, "memory");
    memcpy(buf, p, clen);
    out->data = buf;
    out->len = clen;
    return 0;
}

}  // namespace cdip
