// Public interface of the IC card reader library libcardrw.so: the serial port, the
// reader's block protocol and card commands, the host link, the modem and the crypto.
#pragma once

#define CARDRW_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- Serial port. A port handle is a file descriptor; -1 means none. ----

// Opens a serial device (raw, exclusive) with the given line settings. The read time-out
// of every single-byte read is the low byte of `multiplier` times 100 ms. Returns the
// handle, or -1 on any failure (the device is closed again).
CARDRW_EXPORT int AsynOpen(const char* port, int baud, int databits, char parity, int stopbits,
                           int interval, int multiplier);
// Writes one byte. Nonzero when written, 0 on failure (also when the line stays blocked).
CARDRW_EXPORT int AsynWrite(int port, unsigned char byte);
// Reads one byte: 1 read, 0 time-out, -1 error.
CARDRW_EXPORT int AsynRead(int port, unsigned char* byte);
// Discards pending input and output.
CARDRW_EXPORT void AsynClear(int port);
// AsynOpen with 9600 baud, 8 data bits, even parity, 1 stop bit, one-second reads.
CARDRW_EXPORT int CT_open(const char* port);
// Closes the handle. 1 when closed, 0 on failure.
CARDRW_EXPORT int CT_close(int port);

// ---- Reader blocks and reader commands. ----

// Exchanges one block with the reader (one repeat request after a failed receive, one
// resend when the reader asks for a repeat). `rinf` must hold 254 bytes. Returns 0 on
// success, else the receive result code with *rlen set to 0.
CARDRW_EXPORT int CT_data(int port, unsigned char nad, unsigned char pcb, int len,
                          const unsigned char* inf, unsigned char* rnad, unsigned char* rpcb,
                          int* rlen, unsigned char* rinf);
// Resynchronises the reader: 0x9000 when it answers with NAD 0x21, else 0xFFFF.
CARDRW_EXPORT int CT_reset(int port);
// Resets the card in slot 1; stores the ATR (buffer of 254 bytes). Returns the status word.
CARDRW_EXPORT int ICC_reset(int port, int* atrlen, unsigned char* atr);
// ICC_reset with the ATR as upper-case hex text (buffer of 509 bytes), *hexlen = 2 x length.
CARDRW_EXPORT int ICC_resetC(int port, int* hexlen, char* hexatr);
// Sends the reader's configuration command; returns the first two reply bytes.
CARDRW_EXPORT int CT_config(int port, unsigned char value);
// Reads the reader's version (buffer of 254 bytes). Returns the status word.
CARDRW_EXPORT int CT_version(int port, int* len, unsigned char* buf);

// ---- Card settings and raw commands. Status words as in ICC_message. ----

CARDRW_EXPORT int ICC_set_NAD(unsigned char nad);
CARDRW_EXPORT int ICC_set_CLA(unsigned char cla);
// Sends a card command (at most 254 bytes; longer or negative lengths give 0x8000 and
// send nothing). Reply data (at most 252 bytes) goes to `rbuf`. Returns the status word.
CARDRW_EXPORT int ICC_tsi_api(int port, int len, const unsigned char* cmd, int* rlen,
                              unsigned char* rbuf);
// ICC_tsi_api for a NUL-terminated hex command; the reply comes back as hex text
// (buffer of 505 bytes) and *hexlen = 2 x reply length. `len` is not used.
CARDRW_EXPORT int ICC_tsi_apiC(int port, int len, const char* hexcmd, int* hexlen,
                               char* hexreply);
// Text for a status word (a per-thread buffer that the next call overwrites).
CARDRW_EXPORT char* ICC_message(int sw);
// Converts `nchars` hex characters (a trailing odd one is ignored) to nchars / 2 bytes.
CARDRW_EXPORT unsigned char* CHexToBin(unsigned char* out, const char* hex, int nchars);
// Writes 2 x n upper-case hex digits and a NUL.
CARDRW_EXPORT char* BinToCHex(char* out, const unsigned char* bin, int n);

// ---- Card commands. Each returns the status word; over-long data gives 0x8000. ----

CARDRW_EXPORT int ICC_select_file(int port, int fid);
CARDRW_EXPORT int ICC_read_binary(int port, int p1, int p2, int le, unsigned char* buf);
CARDRW_EXPORT int ICC_write_binary(int port, int p1, int p2, int lc, const unsigned char* data);
CARDRW_EXPORT int ICC_read_record(int port, int p1, int p2, int le, unsigned char* buf);
CARDRW_EXPORT int ICC_write_record(int port, int p1, int p2, int lc, const unsigned char* data);
// Reply data (at most 8 bytes) is written over the 8 data bytes.
CARDRW_EXPORT int ICC_external_auth(int port, int p2, unsigned char* data);
CARDRW_EXPORT int ICC_internal_auth(int port, int p2, const unsigned char* data, int le,
                                    unsigned char* buf);
CARDRW_EXPORT int ICC_get_challenge(int port, int le, unsigned char* buf);
CARDRW_EXPORT int ICC_get_response(int port, int le, unsigned char* buf);
CARDRW_EXPORT int ICC_verify(int port, int n, const unsigned char* pin);
CARDRW_EXPORT int ICC_change_pin(int port, int n, const unsigned char* oldpin,
                                 const unsigned char* newpin);
CARDRW_EXPORT int ICC_send_key(int port, int n, const unsigned char* key);
CARDRW_EXPORT int ICC_read_binary_s(int port, int p1, int p2, int le, unsigned char* buf);
CARDRW_EXPORT int ICC_write_binary_s(int port, int p1, int p2, int lc, const unsigned char* data);
CARDRW_EXPORT int ICC_read_binary_p(int port, int p1, int p2, int le, unsigned char* buf);
CARDRW_EXPORT int ICC_write_binary_p(int port, int p1, int p2, int lc, const unsigned char* data);
CARDRW_EXPORT int ICC_erase_bit(int port, int address);

// Chunked transfers of `count` bytes from `offset` in chunks of at most 32. A read
// stores at most the chunk size per chunk, so `buf` needs `count` bytes (ICC_read_bin_p:
// 2 x count, its chunks are stored twice the chunk size apart). Returns 0x9000, the first
// other status word, or `count` itself when it is zero or less.
CARDRW_EXPORT int ICC_read_bin(int port, int offset, int count, unsigned char* buf);
CARDRW_EXPORT int ICC_write_bin(int port, int offset, int count, const unsigned char* buf);
CARDRW_EXPORT int ICC_read_bin_s(int port, int offset, int count, unsigned char* buf);
CARDRW_EXPORT int ICC_write_bin_s(int port, int offset, int count, const unsigned char* buf);
CARDRW_EXPORT int ICC_read_bin_p(int port, int offset, int count, unsigned char* buf);
CARDRW_EXPORT int ICC_write_bin_p(int port, int offset, int count, const unsigned char* buf);
CARDRW_EXPORT int ICC_read_bit(int port, int offset, int count, unsigned char* buf);
CARDRW_EXPORT int ICC_write_bit(int port, int offset, int count, const unsigned char* buf);

// ---- Modem. ----

// Answers the next call: 1 once answered, 0 when the port fails (it never gives up otherwise).
CARDRW_EXPORT int WaitDial(int port);
// Hangs up ("+++", then "ATH\r"). Nonzero when the last write succeeded.
CARDRW_EXPORT int hungup(int port);

// ---- Host link. `mode`: bits 0-1 framing kind, bit 7 polling receiver. ----

// Sends one frame with up to five attempts: 0 acknowledged, 0xFE otherwise (also for a
// length the framing kind cannot carry).
CARDRW_EXPORT int CommSend(int port, int len, const unsigned char* data, int mode);
// CommSend of hexlen / 2 bytes given as hex text (the text is left unchanged).
CARDRW_EXPORT int CommSendC(int port, int hexlen, const char* hex, int mode);
// Receives one frame. On entry a positive *len is the capacity of `data` in bytes; a
// frame that does not fit fails its attempt. Zero or less gives no capacity: `data`
// must then hold the framing kind's largest frame (kind 0: 9999 bytes, kind 3: 65535,
// kinds 1 and 2: the largest ISO 8583 message). On success *len is the data length
// and the result 0; 0xFF when no handshake came, 0xFD after five failed attempts
// (*len unchanged).
CARDRW_EXPORT int CommRece(int port, int* len, unsigned char* data, int mode);
// CommRece returning hex text. On entry a positive *hexlen is the capacity of `buf` in
// bytes (the frame may be (capacity - 1) / 2 bytes; zero or less: no capacity, as for
// CommRece, with room for twice the frame and a NUL); on success *hexlen = 2 x data
// length.
CARDRW_EXPORT int CommReceC(int port, int* hexlen, char* buf, int mode);

// ---- Cryptography. ----

// Builds the 768-byte DES key schedule (16 round keys x 48 bits, one bit per byte).
CARDRW_EXPORT unsigned char* DESsubkey(unsigned char* schedule, const unsigned char* key);
CARDRW_EXPORT void DESencrypt(const unsigned char* schedule, unsigned char* out,
                              const unsigned char* in);
CARDRW_EXPORT void DESdecrypt(const unsigned char* schedule, unsigned char* out,
                              const unsigned char* in);
// DES CBC-MAC with zero chaining value and 0x80 padding inside the last partial block.
CARDRW_EXPORT void DESmac(const unsigned char* schedule, int len, const unsigned char* data,
                          unsigned char* mac);
// First k (at most 20) bytes of the SHA-1 digest.
CARDRW_EXPORT void sha(int len, const unsigned char* data, int k, unsigned char* digest);

// Finite-automaton public-key scheme. Lengths are 1..65535; 0xFFFF means failure.
CARDRW_EXPORT int FACencrypt(const unsigned char* pubkey, int n, const unsigned char* plain,
                             unsigned char* cipher);
CARDRW_EXPORT int FACdecrypt(const unsigned char* privkey, int len, const unsigned char* cipher,
                             unsigned char* plain);
CARDRW_EXPORT int FACsign(const unsigned char* privkey, int len, const unsigned char* msg,
                          unsigned char* sig);
// Digest keys: (key, message length, message, signature) -> 0 valid, 0xFFFF not.
// Message-recovery keys: (key, signature length, signature, output) -> message length.
CARDRW_EXPORT int FACverify(const unsigned char* pubkey, int len, const unsigned char* in,
                            unsigned char* inout);
// Makes a key pair (300-byte private key, 230-byte public key) from the system's random
// source with the seed text mixed in. Returns 1, or 0 when no random bytes could be had.
CARDRW_EXPORT int CreateKey(const char* seed, int* privlen, unsigned char* privkey, int* publen,
                            unsigned char* pubkey);

#ifdef __cplusplus
}
#endif
