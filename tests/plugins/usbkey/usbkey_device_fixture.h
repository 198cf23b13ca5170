// Test fixture: turns an installation made by `tarn-provision --dir DIR` into one whose
// gateway key and certificate live on a virtual USB key, as an installer would set it up.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace usbkey_test {

// The device to set up, and what the set-up made.
struct UsbKeyDevice {
    std::string Name = "usbkey";  // device section of cdip.conf (up to 40 characters)
    std::string Plugin;           // absolute path of the USB-key plug-in library
    std::string Pin;              // device PIN of areas 1 to 3; empty: GATE_PIN
    // Filled by SetUpUsbKeyDevice.
    std::string KeyFile;             // the virtual key's state file: TARN_VKEY_FILE of every
                                     // process that uses the device
    std::string CdipConf;            // GATE_PATH/localpub/cdip.conf
    std::string CertDir;             // GATE_PATH/ssl/<Name>/ (root.der; signcert.der is the
                                     // gateway's export from the device)
    std::vector<uint8_t> PublicKey;  // the key pair made on the key, DER RSAPublicKey
};

// NAME='value' lines of DIR/provision.env.
std::map<std::string, std::string> ReadProvisionEnv(const std::string& dir);

// On the installation in `dir`: formats the virtual key DIR/<Name>.vkey (and sets
// TARN_VKEY_FILE to it in this process), sets areas 1 to 3 up with the device PIN,
// generates the key pair on the key in area 1 (the area of open mode 1), issues a
// certificate for GATE_USER over its public key with the demo CA (DIR/ca) and writes it
// into area 3; then writes cdip.conf naming the device (DevLib, DevNum=1, InitDevType=1,
// PriKeyFromFile=0, SaveCertEnabled=1), copies the root certificate to
// ssl/<Name>/root.der and puts the device PIN into the fourth line of the credentials
// file (CRED_FILE). False with the reason in *err.
bool SetUpUsbKeyDevice(const std::string& dir, UsbKeyDevice* dev, std::string* err);

}  // namespace usbkey_test
