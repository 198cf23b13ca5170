// Service status reports to systemd ($NOTIFY_SOCKET), the Linux form of the
// service control manager's status reports; nothing happens without the socket.
#pragma once

namespace tarn {

// Sends one notify message such as "READY=1" or "STATUS=starting". Returns true
// when it was sent (false also when no notify socket is set).
bool Notify(const char* message);

}  // namespace tarn
