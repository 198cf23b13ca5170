// End-to-end test support: a fixture holding one demo installation whose
// simulator and gateway a test starts once its registry values are set, and
// stops at the end, failing the test on a sanitizer report of the gateway.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/procs.h"

namespace tarn::e2e {

class RunningGateTest : public ::testing::Test {
  protected:
    // Starts halvor-sim and tarngate and waits until the gateway has started;
    // call it with ASSERT_NO_FATAL_FAILURE.
    void StartSimAndGate() {
        inst_.StartSim();
        ASSERT_NO_FATAL_FAILURE(StartGate());
    }
    // The gateway alone, for a fixture that changes the installation between.
    void StartGate() {
        gate_ = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted()) << inst_.GateLog();
        port_ = atoi(inst_.Env("GATE_PORT").c_str());
    }
    // Points every entry "127.0.0.1/<from_port>" of the address table at
    // `to_port` instead, in the gateway's table and in the one the simulator
    // hands out, so that a download at start keeps the change.
    void RepointAddress(const std::string& from_port, int to_port) {
        const std::string from = "127.0.0.1/" + from_port, to = "127.0.0.1/" + std::to_string(to_port);
        for (const std::string& name : {std::string("Tarn2000/Public/Config/address.conf"),
                                        inst_.Env("SIM_DIR").substr(inst_.dir.path().size() + 1) +
                                            "/files/Config/address.conf"}) {
            std::string text = inst_.dir.Read(name);
            ASSERT_NE(text.find(from), std::string::npos) << name;
            for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
                text.replace(p, from.size(), to);
            inst_.dir.Write(name, text);
        }
    }
    void TearDown() override {
        if (gate_) {
            EXPECT_EQ(gate_->Stop(stop_seconds_), 0);
        }
        inst_.StopSim();
        test::ExpectNoSanitizerReport(inst_);
    }

    Installation inst_;
    std::unique_ptr<Process> gate_;
    int port_ = 0;  // the gateway's client port
    int stop_seconds_ = 60;  // how long the gateway may take to stop cleanly
};

}  // namespace tarn::e2e
