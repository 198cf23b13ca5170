// Fuzz target: a client frame as it arrives (17-byte TXB header and body):
// the header parse, the channel decryption of a frame with any lengths, the
// rebuilding as a server frame and back, and the channel cipher's round trip
// on the body as plain text. Also the gateway reply built from a text.
// Input: the frame bytes. The first byte also chooses the session key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/client/client_io.h"
#include "gateway/proto/wire.h"
#include "gateway/proto/fields.h"
#include "gateway/serverlink/serverlink_types.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;
using fuzz::BufContents;
using fuzz::FillBuf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Workdir();
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t((size ? data[0] : 0) + i * 37);

    if (size >= size_t(TXB_LEN)) {
        TxbHeader h;
        ParseTxbHeader(data, &h);
        unsigned char again[TXB_LEN];
        FormatTxbHeader(h, again);
        // Lengths and flag survive a parse and a format (the filler is text).
        if (memcmp(again, data, 9) != 0) abort();
    }

    // The frame as received: decrypted with whatever lengths its header claims.
    {
        FzxyBuf frame;
        if (FillBuf(frame, data, size)) {
            std::string before = BufContents(frame);
            int ok = ChannelDecrypt(frame, key);
            if (!ok && BufContents(frame) != before) abort();  // a refused frame stays as it was
            if (ok) {
                TxbHeader h;
                if (!GetTxbHeader(frame, &h) || h.BodyLen != h.PlainLen || int64_t(h.BodyLen) + TXB_LEN != frame.GetSize())
                    abort();
            }
        }
    }

    // Client frame to server frame and back.
    {
        FzxyBuf client, server, back;
        if (FillBuf(client, data, size) && ClientToServerFrame(client, server)) {
            if (!ServerToClientFrame(server, back)) abort();
            TxbHeader a, b;
            GetTxbHeader(client, &a);
            GetTxbHeader(back, &b);
            if (a.BodyLen != b.BodyLen || a.Flag != b.Flag) abort();
            std::string x = BufContents(client).substr(TXB_LEN, a.BodyLen),
                        y = BufContents(back).substr(TXB_LEN);
            if (x != y) abort();
        }
    }

    // The input as a plain body: encrypted and decrypted it comes back whole.
    {
        FzxyBuf frame;
        std::string plain(size_t(TXB_LEN), '\0');
        TxbHeader h{uint32_t(size), '0', uint32_t(size), "        "};
        FormatTxbHeader(h, reinterpret_cast<unsigned char*>(plain.data()));
        plain.append(reinterpret_cast<const char*>(data), size);
        if (FillBuf(frame, plain.data(), plain.size())) {
            if (!ChannelEncrypt(frame, key)) abort();
            TxbHeader e;
            GetTxbHeader(frame, &e);
            if (e.BodyLen != ChannelLength(size) || e.PlainLen != size) abort();
            if (!ChannelDecrypt(frame, key)) abort();
            if (BufContents(frame).substr(TXB_LEN) != plain.substr(TXB_LEN)) abort();
        }
    }

    // A gateway reply carrying the input as its text (cut on a character boundary).
    {
        std::string text(reinterpret_cast<const char*>(data), size);
        text = text.substr(0, text.find('\0'));
        ReqHead req;
        memset(&req, 0, sizeof req);
        if (size >= size_t(HEAD_LEN)) ConvertFields(kReqHeadFromWire, data, HEAD_LEN, &req, sizeof req);
        FzxyBuf out;
        if (!BuildGateReply(out, "E7", &req, "0000", text.c_str()) || out.GetSize() != TXB_LEN + MSGHEAD_LEN) abort();
        IsGatewayType(size >= 2 ? reinterpret_cast<const char*>(data) : "00");
    }
    return 0;
}
