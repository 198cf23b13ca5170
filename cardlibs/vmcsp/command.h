// Command blocks and responses of the card: building the 16-bit word array (byte strings
// with exchanged byte pairs), reading the response words with bounds checks, and the two
// routings of a call: one idle card, or every card under the pool lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cardlibs/vmcsp/vmcsp_types.h"
#include "cardlibs/vmcsp/vmrtl_import.h"

namespace vmcsp {

constexpr uint32_t kMaxCommandWords = 2048;
constexpr uint32_t kMaxReplyWords = 2048;

// One command block. Words are appended in order; Finish() sets word 0.
struct Command {
    uint16_t w[kMaxCommandWords];
    uint32_t n = 0;
    bool overflow = false;

    explicit Command(uint16_t code);
    ~Command();  // wipes the words: commands carry passwords and keys
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    void Word(uint32_t value);
    // Appends `len` bytes, two per word with the pair exchanged; an odd last byte goes
    // alone into the low half of its word.
    void Bytes(const uint8_t* p, size_t len);
    uint32_t Total() const { return n; }
};

// One response. Read() takes words in order; a read past the end sets `bad`.
struct Reply {
    uint16_t w[kMaxReplyWords];
    uint32_t n = 0;    // words received
    uint32_t pos = 2;  // next data word (after the count and the status)
    bool bad = false;

    Reply() = default;
    ~Reply();  // wipes the words: answers carry keys and random data
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    uint16_t Word();
    // Reads ceil(len / 2) words into `len` bytes, undoing the pair exchange.
    void Bytes(uint8_t* out, size_t len);
    // Reads a byte-string answer (word count, then words) of at most `cap` bytes;
    // *len = 2 * word count.
    void ByteString(uint8_t* out, size_t cap, size_t* len);
    // A byte-string answer that must be exactly `len` bytes long.
    void ExactString(uint8_t* out, size_t len);
};

// Sends `cmd` to one card and checks the response frame. Returns 0, the runtime's code,
// the card's status, or VMCSP_ERR_RESPONSE when the frame is malformed.
int Exchange(uint32_t card, Command& cmd, Reply& reply);
// The same when the answer is not needed.
int Exchange(uint32_t card, Command& cmd);

// Sends `cmd` to every card of the session, first to last, stopping at the first failure.
int SendToAll(const VmcspSession* s, Command& cmd);

// The runtime, or nullptr when it could not be loaded.
const Runtime* Rt();

}  // namespace vmcsp
