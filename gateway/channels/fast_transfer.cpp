// Fast-transfer sessions: client frames (17-byte header) reframed for the
// fast-transfer server (9-byte header, compressed as on the server link) and back.
#include "gateway/channels/fast_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "gateway/client/admission.h"
#include "gateway/client/client_io.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/ssl_io.h"

namespace tarn {


namespace {

// Ends a fast-transfer session: both sockets, its place in the session list and
// in the admission counts, its record.
void EndFast(Session* s) {
    if (s->ServerSock >= 0) close(s->ServerSock);
    close(s->ClientSock);
    RemoveFromSessionList(s);
    if (s->Counted == 1) ReleaseFast(s->PeerAddr);
    s->Counted = 0;
    FreeSession(s);
}

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The peer of a fast-transfer connection never logs in, so silence is bounded
// at every stage: before its first byte, in the middle of one of its frames,
// and between frames. Returns the milliseconds left before the bound that
// applies now runs out (<= 0: the connection has overstayed it), and the bound's
// name and seconds for the log line.
struct FastClock {
    Clock::time_point start = Clock::now();
    Clock::time_point last_client = start;  // last byte from the client
    Clock::time_point last_any = start;     // last byte either way
    bool heard = false;                     // the client has sent a byte

    int64_t Left(const Session* s, int first_byte, const FastLimits& fl, const char** what, int* seconds) const {
        if (!heard) {
            *what = "FirstByteTimeout";
            *seconds = first_byte;
            return first_byte * 1000LL - MsSince(start);
        }
        if (s->HeadGot > 0 || s->ClientInProgress) {
            *what = "FastStallTimeout";
            *seconds = fl.StallTimeout;
            return fl.StallTimeout * 1000LL - MsSince(last_client);
        }
        *what = "FastIdleTimeout";
        *seconds = fl.IdleTimeout;
        return fl.IdleTimeout * 1000LL - MsSince(last_any);
    }
};

}  // namespace

void FastTransferThread(Session* s) {
    int on = 1;
    setsockopt(s->ClientSock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // A connection without a login takes frame files only within the fast-transfer
    // share and its peer's bound, so that logged-in sessions keep theirs.
    const FzxyOwner owner{true, s->PeerAddr};
    for (FzxyBuf* b : {s->ClientIn, s->ClientOut, s->ServerIn, s->ServerOut})
        if (b) b->SetOwner(owner);
    FastClock clock;
    const int first_byte = CurrentAdmissionLimits().FirstByteTimeout;
    const FastLimits fl = CurrentFastLimits();
    Metrics().fast_sessions.Inc();
    char msg[256];
    if (!ConnectToServer(msg, &s->ServerSock, s->AddrList)) {
        Metrics().login_refusals.Inc("server_unreachable");
        LoginReply lr;
        BuildLoginFailureReply(&lr, msg);
        SendLoginReply(s, "E1", lr);  // kind 4: not encrypted
        GateLog("faster ftp create connection failed!\r\n");
        s->ServerSock = -1;
        EndFast(s);
        return;
    }
    // The client's first byte is awaited from the moment the server link is up:
    // reaching the server (addresses tried in turn, a proxy, dialling) is the
    // gateway's time, not the client's silence.
    clock = FastClock{};
    snprintf(s->UserName, sizeof s->UserName, "fast_ftp");
    s->State = kRunning;
    s->LastReset = time(nullptr);
    s->LinkUp = 1;
    Metrics().logins.Add(KindIndex(kFastTransfer));
    fcntl(s->ClientSock, F_SETFL, fcntl(s->ClientSock, F_GETFL) | O_NONBLOCK);
    fcntl(s->ServerSock, F_SETFL, fcntl(s->ServerSock, F_GETFL) | O_NONBLOCK);
    s->ClientInProgress = s->ServerInProgress = 0;
    while (true) {
        const char* bound = "";
        int bound_s = 0;
        const int64_t left = clock.Left(s, first_byte, fl, &bound, &bound_s);
        if (left <= 0) {
            GateLog("faster ftp: %s:%s silent for %s=%ds, closed\r\n", s->PeerAddr, s->PeerPort, bound, bound_s);
            break;
        }
        pollfd p[2] = {{s->ClientSock, POLLIN, 0}, {s->ServerSock, POLLIN, 0}};
        int r = poll(p, 2, int(std::clamp<int64_t>(left, 1, 5000)));
        if (r < 0) continue;
        if (r == 0) {
            if (s->State.load() == kEndRequested) {
                GateLog("End Faster_Ftp Thread is Happend!\r\n");
                break;
            }
            continue;
        }
        TouchActivity();
        if (s->State.load() == kEndRequested && !s->ServerInProgress) {
            printf("ssl_status==wait\r\n");
            GateLog("End Thread is Happend!\r\n");
            break;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            TouchRequest(s);
            // Readable means bytes (or the close, which ends the session below).
            clock.heard = true;
            if (!RecvFromClient(s)) break;
            // Taken after the call: a whole frame may have gone on to the server
            // in it, for as long as the server took to read it, and that was
            // traffic, not silence.
            clock.last_client = clock.last_any = Clock::now();
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            TouchRequest(s);
            clock.last_any = Clock::now();
            if (!RecvFramePlain(s->ServerSock, *s->ServerIn) ||
                !ServerToClientFrame(*s->ServerIn, *s->ClientOut))
                break;
            // Each frame gives its files back as soon as it has moved on: a
            // frame in flight needs at most two at once (its bytes and their
            // copy), within the peer's bound.
            s->ServerIn->Release();
            if (!SendToClient(s)) break;
            s->ClientOut->Release();
            clock.last_any = Clock::now();
        }
    }
    EndFast(s);
}

}  // namespace tarn
