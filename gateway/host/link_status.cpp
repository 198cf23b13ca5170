// The host's view of its link to the central server, under a lock of its own.
#include "gateway/host/link_status.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "gateway/core/config_types.h"
#include "gateway/core/metrics.h"
#include "gateway/serverlink/connect.h"

namespace tarn {
namespace {

std::mutex g_link_lock;
LinkStatus g_link;

// "host:port" of the first entry of an address list, "" when it has none.
std::string FirstServer(PTRLIST* list) {
    if (!list) return "";
    std::lock_guard<std::mutex> g(g_AddrListLock);
    if (list->ops->GetCount(list) == 0) return "";
    auto* e =
        static_cast<const AddressEntry*>(list->ops->GetAt(list, list->ops->FindIndex(list, 0)));
    return std::string(e->Host) + ":" + std::to_string(e->Port);
}

}  // namespace

void NoteLinkExchange(int rc, const char* msg, PTRLIST* list, const char* fallback, time_t now) {
    std::string server = FirstServer(list);
    if (server.empty() && fallback) server = fallback;
    std::string text = msg ? msg : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const bool up = rc >= 0;
    {
        std::lock_guard<std::mutex> g(g_link_lock);
        if (g_link.since == 0 || g_link.up != up) g_link.since = now;
        g_link.up = up;
        g_link.server = server;
        g_link.last_attempt = now;
        g_link.last_result = text;
    }
    Metrics().server_link_up.Set(up ? 1 : 0);
    if (up) Metrics().server_last_success.Set(int64_t(now));
}

void CopyLinkStatus(LinkStatus* out) {
    std::lock_guard<std::mutex> g(g_link_lock);
    *out = g_link;
}

void SetLinkStatusRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::lock_guard<std::mutex> g(g_link_lock);
    g_link.extra = rows;
}

}  // namespace tarn
