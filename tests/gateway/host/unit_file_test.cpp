// The unit `tarngate -install` writes is the packaged one: the same text with
// the installation's places put in, and paths a unit file cannot hold refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gateway/host/unit_file.h"

namespace tarn {
namespace {

std::string PackagedFile() {
    // Read in binary mode so the comparison sees the file's bytes exactly; if the file cannot be
    // opened the result is empty, which the ASSERT in the first test catches.
    std::ifstream f(std::string(TARN_SOURCE_ROOT) + "/packaging/tarngate.service",
                    std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Replace(std::string* s, const std::string& from, const std::string& to) {
    // Searching again from at + to.size() skips the inserted text, so a replacement that contains
    // its own search string, as the TARN_ROOT line below does, cannot loop forever.
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

TEST(UnitFile, DefaultsGiveThePackagedUnit) {
    const std::string packaged = PackagedFile();
    ASSERT_FALSE(packaged.empty());
    // The compiled-in text is the file's (a stale copy would differ).
    EXPECT_EQ(PackagedUnitText(), packaged);
    std::string why;
    // Default places must reproduce the packaged unit byte for byte.
    EXPECT_EQ(MakeUnitText(UnitPlaces{}, &why), packaged) << why;
    EXPECT_NE(packaged.find("\nWatchdogSec="), std::string::npos);
    EXPECT_NE(packaged.find("\nType=notify\n"), std::string::npos);
    // systemctl reload sends SIGHUP to the gateway, installed or packaged.
    EXPECT_NE(packaged.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
}

TEST(UnitFile, AnInstallationsPlacesArePutIn) {
    UnitPlaces p;
    p.Program = "/opt/tarn/build/bin/tarngate";
    p.StateDir = "/srv/tarn";
    p.Registry = "/etc/tarn/registry.reg";
    p.User = "gw";
    p.Group = "gwgroup";
    p.Descriptors = 20000;
    // The first writable path lies under StateDir; the expected ReadWritePaths line shows it
    // dropped, the trailing slash of the second removed, and the registry's folder /etc/tarn
    // added.
    p.Writable = {"/srv/tarn/Tarn2000/", "/data/gate/"};
    std::string why;
    const std::string unit = MakeUnitText(p, &why);
    ASSERT_FALSE(unit.empty()) << why;

    std::string expected = PackagedFile();
    Replace(&expected, "ExecStart=/usr/sbin/tarngate ", "ExecStart=/opt/tarn/build/bin/tarngate ");
    // Runs before the TARN_ROOT and ReadWritePaths replacements, which search for text that
    // already contains /srv/tarn.
    Replace(&expected, "/var/lib/tarngate", "/srv/tarn");
    Replace(&expected, "Environment=TARN_ROOT=/srv/tarn\n",
            "Environment=TARN_ROOT=/srv/tarn\nEnvironment=TARN_REGISTRY=/etc/tarn/registry.reg\n");
    Replace(&expected, "ReadWritePaths=/srv/tarn\n",
            "ReadWritePaths=/srv/tarn /etc/tarn /data/gate\n");
    Replace(&expected, "\nUser=tarngate\n", "\nUser=gw\n");
    Replace(&expected, "\nGroup=tarngate\n", "\nGroup=gwgroup\n");
    // Descriptors sets only the soft limit; the hard limit 65536 stays as packaged.
    Replace(&expected, "\nLimitNOFILE=8192:65536\n", "\nLimitNOFILE=20000:65536\n");
    EXPECT_EQ(unit, expected);
}

// A state folder where the confinement would hide it relaxes just that.
TEST(UnitFile, HomeAndTmpStayReachable) {
    // Each case is a state folder and the ProtectHome and PrivateTmp lines its unit must carry:
    // folders under /home or /root make home read-only, a folder under /tmp turns the private tmp
    // off.
    struct Case {
        const char* state;
        const char* home;
        const char* tmp;
    } const cases[] = {
        {"/var/lib/tarngate", "ProtectHome=yes", "PrivateTmp=yes"},
        {"/home/op/tarn", "ProtectHome=read-only", "PrivateTmp=yes"},
        {"/root/tarn", "ProtectHome=read-only", "PrivateTmp=yes"},
        {"/tmp/tarn-demo", "ProtectHome=yes", "PrivateTmp=no"},
    };
    for (const Case& c : cases) {
        UnitPlaces p;
        p.StateDir = c.state;
        std::string why;
        const std::string unit = MakeUnitText(p, &why);
        EXPECT_NE(unit.find(std::string("\n") + c.home + "\n"), std::string::npos) << c.state;
        EXPECT_NE(unit.find(std::string("\n") + c.tmp + "\n"), std::string::npos) << c.state;
        // With no writable paths and no registry given, ReadWritePaths holds the state folder
        // alone.
        EXPECT_NE(unit.find(std::string("ReadWritePaths=") + c.state + "\n"), std::string::npos)
            << c.state;
    }
}

TEST(UnitFile, PathsAUnitCannotHoldAreRefused) {
    // A space, a percent sign, a relative path, an embedded newline that would add a directive,
    // and an empty string must each give empty text and a reason.
    for (const char* bad :
         {"/srv/my tarn", "/srv/100%", "relative/path", "/srv/a\nExecStartPre=/bin/sh", ""}) {
        UnitPlaces p;
        p.StateDir = bad;
        std::string why;
        EXPECT_EQ(MakeUnitText(p, &why), "") << bad;
        EXPECT_FALSE(why.empty());
    }
    UnitPlaces p;
    p.User = "bad user";
    std::string why;
    // A user name with a space is refused the same way; only the empty result is checked here.
    EXPECT_EQ(MakeUnitText(p, &why), "");
}

}  // namespace
}  // namespace tarn
