// The PIN file "<GatePath>Data/GatePin.dat": proof of the gateway PIN (the check
// text encrypted under it), tested at start-up.
#pragma once

namespace tarn {

constexpr char kPinCheckText[] = "TARN-GATE-PIN!";  // 14 characters

// 0 right, -1 no PIN file (PIN not initialised), -2 file damaged, -3 wrong PIN.
int CheckPin(const char* gate_path, const char* pin8);

}  // namespace tarn
