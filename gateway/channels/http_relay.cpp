// The online-business-hall HTTP relay (being built).
#include "gateway/channels/http_relay.h"

#include <unistd.h>

namespace tarn {

PTRLIST* g_HttpList = nullptr;
std::mutex g_HttpListLock;

void InitHttpList() {
    if (!g_HttpList) g_HttpList = NewPtrList();
}

int AddHttpRelay(HttpRelay*) { return 0; }

void HttpRelayThread(HttpRelay* r) {
    close(r->ClientSock);
    delete r;
}

int EndAllHttpSession(PTRLIST*) { return 1; }

}  // namespace tarn
