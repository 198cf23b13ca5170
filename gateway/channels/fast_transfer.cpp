// Fast-transfer sessions: client frames (17-byte header) reframed for the
// fast-transfer server (9-byte header, compressed as on the server link) and back.
#include "gateway/channels/fast_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "gateway/client/client_io.h"
#include "gateway/common/util.h"
#include "gateway/host/gatelog.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/ssl_io.h"

namespace tarn {

PTRLIST* g_FastAddrList = nullptr;

namespace {

void EndFast(Session* s) {
    if (s->ServerSock >= 0) close(s->ServerSock);
    close(s->ClientSock);
    RemoveFromSessionList(s);
    FreeSession(s);
}

}  // namespace

void FastTransferThread(Session* s) {
    int on = 1;
    setsockopt(s->ClientSock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    char msg[256];
    if (!ConnectToServer(msg, &s->ServerSock, g_FastAddrList)) {
        LoginReply lr;
        BuildLoginFailureReply(&lr, msg);
        SendLoginReply(s, "E1", lr);  // kind 4: not encrypted
        GateLog("faster ftp create connection failed!\r\n");
        s->ServerSock = -1;
        EndFast(s);
        return;
    }
    snprintf(s->UserName, sizeof s->UserName, "fast_ftp");
    s->State = kRunning;
    s->LastReset = time(nullptr);
    s->LinkUp = 1;
    fcntl(s->ClientSock, F_SETFL, fcntl(s->ClientSock, F_GETFL) | O_NONBLOCK);
    fcntl(s->ServerSock, F_SETFL, fcntl(s->ServerSock, F_GETFL) | O_NONBLOCK);
    s->ClientInProgress = s->ServerInProgress = 0;
    while (true) {
        pollfd p[2] = {{s->ClientSock, POLLIN, 0}, {s->ServerSock, POLLIN, 0}};
        int r = poll(p, 2, 5000);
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
            TimeStamp(s->LastRequest);
            if (!RecvFromClient(s)) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            TimeStamp(s->LastRequest);
            if (!RecvFramePlain(s->ServerSock, *s->ServerIn) || !ServerToClientFrame(*s->ServerIn, *s->ClientOut) ||
                !SendToClient(s))
                break;
        }
    }
    EndFast(s);
}

}  // namespace tarn
