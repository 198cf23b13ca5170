// DER coding of the two ASN.1 types that RSA keys need: SEQUENCE and INTEGER.
// Every routine returns 0 on success and 1 on failure; a failure writes no partial
// result, frees what the routine made and explains itself in the error-row buffer
// (cdip_errors.h) as "func_no = <routine> err_no = <failure> err_msg = <text>".
#pragma once

#include <stdint.h>

namespace cdip {

// Routine numbers in the error rows.
enum DerRoutine {
    kDerEncodeSequence = 107,
    kDerDecodeSequence = 108,
    kDerEncodeInteger = 111,
    kDerDecodeInteger = 112,
    kDerNewNode = 138,
};

// A byte string with an owned heap block.
struct DerItem {
    uint32_t len;
    uint8_t* data;
};

// A singly linked list of items, each one complete DER element (tag, length, contents).
struct DerList {
    DerItem item;
    DerList* next;
};

// Wipes and frees the block; the length becomes 0 and the pointer null.
void DerFreeItem(DerItem* item);
// Frees every node of *list (wiping each item) and sets *list to null.
void DerFreeList(DerList** list);

// A new node holding a copy of len bytes. Null on failure (routine 138: 1 "malloc" for
// the node, 2 "ini_DATA_BUFFER" for its block).
DerList* DerNewNode(const uint8_t* data, uint32_t len);

// Number of length bytes for a contents length: 1 below 128, 2 below 256, 3 up to 0xFFFF,
// 4 up to 0xFFFFFF, else 5 (long form 0x81 to 0x84 and 1 to 4 bytes, most significant first).
int DerLengthBytes(uint32_t len);

// SEQUENCE of the list's elements in order; an empty list gives 30 00.
// Failures 1 "memory" (empty sequence), 2 "data too length", 3 "memory".
int DerEncodeSequence(const DerList* list, DerItem* out);

// Splits a SEQUENCE that fills the input exactly into its elements, each copied whole.
// A SEQUENCE of length 0 gives an empty list (*out null). Failures 1 "data length less
// than 2", 2 "tag type error", 3 and 4 "data length" (length field, declared length),
// 6 and 7 "new ASN1_SEQUENCE", 8 "data length" (element uses more than 4 length bytes),
// 9 "data length" (element longer than the sequence), 11 "data length" (elements do not
// add up to the sequence length).
int DerDecodeSequence(const uint8_t* in, uint32_t len, DerList** out);

// INTEGER of unsigned big-endian bytes; a 00 byte is put in front when the first byte has
// its top bit set. Failures 1 "data length equal zero", 2 "data too length", 3 "memory",
// 4 "data length" (no input bytes given).
int DerEncodeInteger(const uint8_t* bytes, uint32_t len, DerItem* out);

// Contents of an INTEGER that fills the input exactly; one leading 00 byte is dropped
// when the contents are longer than one byte. Failures 1 "data length less than 2",
// 2 "tag type", 3, 4, 5 "data length" (length field, declared length, empty contents),
// 6 "memory".
int DerDecodeInteger(const uint8_t* in, uint32_t len, DerItem* out);

}  // namespace cdip
