// Client library: the installed header stands on its own (it is included first,
// by the name client programs use, in C++17) and its copies of the message heads
// have the wire layout.
#include <tarnclient/client.h>

#include "sdk/head_layout.h"
