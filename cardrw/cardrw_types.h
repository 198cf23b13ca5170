// Constants of the reader block protocol, the host link and the FAC key layouts.
#pragma once

#include <cstdint>

namespace cardrw {

// Reader blocks.
constexpr unsigned char kReaderNad = 0x12;      // NAD of blocks addressed to the reader
constexpr unsigned char kResyncReplyNad = 0x21; // NAD of the reader's resynchronisation answer
constexpr unsigned char kPcbRepeat = 0x81;      // request to repeat the last block
constexpr unsigned char kPcbResync = 0xC0;      // resynchronisation request
constexpr unsigned char kSeqToggle = 0x40;      // the sequence bit of information blocks
constexpr int kMaxInf = 254;                    // INF bytes of one block
constexpr int kNadReads = 3;                    // reads allowed for the first byte of a block

// Receive result codes of a block exchange.
constexpr int kRxOk = 0x00, kRxNoNad = 0xFF, kRxNoPcb = 0xFE, kRxNoLen = 0xFD, kRxShortInf = 0xFC,
              kRxNoLrc = 0xFB;

// Status words of the library's own.
constexpr int kSwOk = 0x9000, kSwComm = 0xFFFF, kSwBadArgs = 0x8000;

// Card command limits.
constexpr int kChunk = 32;
constexpr int kMaxVerifyPin = 15, kMaxChangePin = 11, kMaxSendKey = 27, kMaxWriteSP = 35;

// Host link.
constexpr unsigned char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, NAK = 0x15;
constexpr int kSendAttempts = 5, kSendAckReads = 20;
constexpr int kHandshakeRounds = 39, kReceAttempts = 5, kStxReads = 38;
constexpr int kLinkSendOk = 0, kLinkSendFail = 0xFE, kLinkNoHandshake = 0xFF, kLinkNoFrame = 0xFD;
constexpr int kKindDigits = 0, kKindEtx = 1, kKindIso8583 = 2, kKindBinary = 3;
constexpr int kPollBit = 0x80;

// ISO 8583 field lengths: > 0 fixed byte length, kLL / kLLL variable with 2 / 3 digits.
constexpr int kLL = -2, kLLL = -3;

// FAC scheme.
constexpr int kFacFail = 0xFFFF;
constexpr int kFacH = 8, kFacK1 = 5, kFacK2 = 5, kFacK3 = 5, kFacK4 = 7, kFacK5 = 2;
constexpr int kFacPrivLen = 300, kFacPubLen = 230;

}  // namespace cardrw
