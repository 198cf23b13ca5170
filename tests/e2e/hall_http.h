// End-to-end test support: HTTP/1.1 exchanges over a connection relayed to the
// online hall (the simulator's hall answers every request with a
// Content-Length header).
#pragma once

#include <string>

#include "tests/support/net.h"

namespace tarn::e2e {

struct HttpReply {
    std::string status_line, head, body;
};

// Sends an HTTP/1.1 request and reads one reply whose length the
// Content-Length header gives. Returns false when none arrived whole.
inline bool Http(int fd, const std::string& method, const std::string& path,
                 const std::string& body, HttpReply* r, bool keep_alive = true) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: hall\r\nConnection: " +
                      (keep_alive ? "keep-alive" : "close") + "\r\n";
    if (!body.empty() || method == "POST")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!test::SendAll(fd, req)) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string c = test::ReadN(fd, 1);
        if (c.empty()) return false;
        head += c;
    }
    r->head = head;
    r->status_line = head.substr(0, head.find("\r\n"));
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    size_t n = std::stoul(head.substr(cl + 16));
    r->body = test::ReadN(fd, n);
    return r->body.size() == n;
}

}  // namespace tarn::e2e
