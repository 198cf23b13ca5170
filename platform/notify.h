// Service status reports to systemd ($NOTIFY_SOCKET), the Linux form of the
// service control manager's status reports, and its watchdog; nothing happens
// without the socket.
#pragma once

namespace tarn {

// Sends one notify message such as "READY=1" or "STATUS=starting". Returns true
// when it was sent (false also when no notify socket is set).
bool Notify(const char* message);

// The watchdog interval systemd asks for ($WATCHDOG_USEC, for this process when
// $WATCHDOG_PID names it), in microseconds; 0 when no watchdog is set. The
// service then sends "WATCHDOG=1" at least every half of it.
long long WatchdogUsec();

}  // namespace tarn
