// The real gateway on each USB-key build: the key pair lives on the virtual key,
// start-up exports the certificate from area 3, builds its TLS context on the
// key and logs on to the central server simulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/e2e/procs.h"
#include "tests/plugins/usbkey/usbkey_device_fixture.h"

namespace {

struct Build {
    const char* name;
    const char* plugin;
};

class UsbkeyTarngate : public ::testing::TestWithParam<Build> {};

TEST_P(UsbkeyTarngate, StartsWithItsKeyOnTheKey) {
    tarn::e2e::Installation inst;
    usbkey_test::UsbKeyDevice dev;
    dev.Name = GetParam().name;
    dev.Plugin = GetParam().plugin;
    std::string err;
    ASSERT_TRUE(usbkey_test::SetUpUsbKeyDevice(inst.dir.path(), &dev, &err)) << err;
    inst.StartSim();
    unlink((dev.CertDir + "signcert.der").c_str());
    auto gate = inst.StartGate();
    bool started = tarn::e2e::WaitFor(
        [&] { return inst.GateLog().find("Service is started!") != std::string::npos; }, 90);
    EXPECT_TRUE(started) << inst.GateLog() << inst.StatusFile();
    EXPECT_EQ(gate->Stop(), 0);
    const std::string log = inst.GateLog();
    EXPECT_NE(log.find("系统正在尝试从设备中导出用户证书...!\r\n"), std::string::npos);
    EXPECT_NE(log.find("ssl_Connect OK!\r\n"), std::string::npos);
    EXPECT_EQ(access((dev.CertDir + "signcert.der").c_str(), F_OK), 0);
    inst.StopSim();
}

INSTANTIATE_TEST_SUITE_P(Usbkey, UsbkeyTarngate,
                         ::testing::Values(Build{"ndkey", PLUG_NDKEY_PATH}, Build{"qkey", PLUG_QKEY_PATH},
                                           Build{"storkey", PLUG_STORKEY_PATH}),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
