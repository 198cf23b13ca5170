// The maintenance thread: keeps the user directory and the address table in
// step with the central server, reloads them while no session is open, and
// hangs up an idle dial-up line.
#pragma once
