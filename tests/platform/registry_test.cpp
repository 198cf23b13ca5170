// Registry stand-in: export-format parsing, Windows value semantics, atomic writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/fileio.h"
#include "platform/registry.h"
#include "tests/support/param_names.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

// The key path under HKEY_LOCAL_MACHINE; Open looks for its bracketed header in the file.
const char kKey[] = "SOFTWARE\\TARN2000";

// Builds a readable export file: the version header, a blank line, the section for kKey, then the
// caller's value lines, all with CRLF endings.
std::string File(const std::string& body) {
    return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n" + body;
}

TEST(RegistryTest, ValuesKeepTheirStoredSizes) {
    test::TempDir dir;
    // The lines cover a plain string, a string with escaped backslashes and quotes, a hex dword,
    // an empty hex(0) value, an empty string, and a binary value continued onto a second line by a
    // trailing backslash.
    std::string path = dir.Write("r.reg", File("\"Ip\"=\"10.0.0.1\"\r\n"
                                              "\"Path\"=\"c:\\\\gw\\\\ \\\"q\\\"\"\r\n"
                                              "\"Port\"=dword:00004e48\r\n"
                                              "\"Empty\"=hex(0):\r\n"
                                              "\"Blank\"=\"\"\r\n"
                                              "\"Bin\"=hex:01,02,\\\r\n  03\r\n"));
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(path, kKey, false, &err), kRegOk) << err;

    char buf[64];
    // size goes in as the buffer's capacity and comes back as the stored size; type starts at 99
    // so the check below proves Query wrote it.
    uint32_t size = sizeof buf, type = 99;
    ASSERT_EQ(key.Query("ip", &type, buf, &size), kRegOk);  // names are case-blind
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(size, 9u);  // the terminator counts
    EXPECT_STREQ(buf, "10.0.0.1");

    size = sizeof buf;
    ASSERT_EQ(key.Query("Path", nullptr, buf, &size), kRegOk);
    EXPECT_STREQ(buf, "c:\\gw\\ \"q\"");

    uint32_t port = 0;
    // A dword is read into a uint32_t with a 4-byte size; dword:00004e48 is 0x4E48, which is
    // 20040.
    size = 4;
    ASSERT_EQ(key.Query("Port", &type, &port, &size), kRegOk);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(port, 20040u);

    size = sizeof buf;
    ASSERT_EQ(key.Query("Empty", &type, buf, &size), kRegOk);
    EXPECT_EQ(type, kRegNone);
    // An empty hex(0) value has type none and size zero, with no terminator added.
    EXPECT_EQ(size, 0u);

    size = sizeof buf;
    ASSERT_EQ(key.Query("Blank", nullptr, buf, &size), kRegOk);
    // An empty quoted string still stores its terminator, so its size is 1.
    EXPECT_EQ(size, 1u);

    size = sizeof buf;
    ASSERT_EQ(key.Query("Bin", &type, buf, &size), kRegOk);
    EXPECT_EQ(type, kRegBinary);
    // The continued hex line joins the first, giving three bytes in total.
    EXPECT_EQ(std::string(buf, size), std::string("\x01\x02\x03"));

    // A buffer smaller than the stored size: more data, buffer untouched.
    memset(buf, 'x', sizeof buf);
    size = 8;
    // 8 is one short of the 9 stored bytes: Query returns more-data, reports the size it needs,
    // and leaves buf unwritten, which the 'x' check confirms.
    EXPECT_EQ(key.Query("Ip", nullptr, buf, &size), kRegMoreData);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(buf[0], 'x');

    size = sizeof buf;
    EXPECT_EQ(key.Query("Missing", nullptr, buf, &size), kRegNotFound);
}

struct BadCase {
    const char* text;
    const char* line;  // expected "line N:" prefix
};

class RegistryBadFileTest : public ::testing::TestWithParam<BadCase> {};

// Even with creation allowed (third argument true), a malformed file is refused rather than
// replaced, and the error names the line where reading stopped.
TEST_P(RegistryBadFileTest, RefusedWithLineNumber) {
    test::TempDir dir;
    std::string path = dir.Write("r.reg", GetParam().text);
    RegKey key;
    std::string err;
    EXPECT_EQ(key.Open(path, kKey, true, &err), kRegBadFile);
    EXPECT_NE(err.find(GetParam().line), std::string::npos) << err;
    EXPECT_FALSE(key.IsOpen());
    // Nothing was invented or written over the bad file.
    EXPECT_EQ(dir.Read("r.reg"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryBadFileTest,
    ::testing::Values(BadCase{"hello\r\n", "line 1:"},
                      BadCase{"Windows Registry Editor Version 5.00\r\n\"A\"=\"x\"\r\n", "line 2:"},
                      BadCase{"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n\"A\"=\"unterminated\r\n", "line 3:"},
                      BadCase{"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n\r\n\"A\"=dword:123\r\n", "line 4:"},
                      BadCase{"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n\"A\"=\"c:\\gw\"\r\n", "line 3:"},
                      BadCase{"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000\r\n", "line 2:"},
                      BadCase{"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n\"A\"=hex:0g\r\n", "line 3:"}),
    test::IndexName());

TEST(RegistryTest, MissingFileAndKeyAreCreatedEmpty) {
    test::TempDir dir;
    RegKey key;
    std::string err;
    // With creation allowed, a missing file is written out holding a section for kKey.
    ASSERT_EQ(key.Open(dir / "new.reg", kKey, true, &err), kRegOk) << err;
    EXPECT_NE(dir.Read("new.reg").find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]"), std::string::npos);

    dir.Write("other.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"K\"=\"v\"\r\n");
    // A file that holds only another key keeps that key's lines and gains a section for kKey.
    ASSERT_EQ(key.Open(dir / "other.reg", kKey, true, &err), kRegOk) << err;
    std::string text = dir.Read("other.reg");
    EXPECT_NE(text.find("\"K\"=\"v\""), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]"), std::string::npos);

    RegKey none;
    // Without creation allowed, a missing file gives not-found.
    EXPECT_EQ(none.Open(dir / "absent.reg", kKey, false, &err), kRegNotFound);
}

TEST(RegistryTest, WritesKeepOtherLinesAndReplaceAtomically) {
    test::TempDir dir;
    // The file holds a comment, a binary value B spread over two lines, and a later section with
    // its own value A that writes to kKey must not touch.
    std::string path = dir.Write("r.reg", File("; operator's note\r\n\"A\"=\"1\"\r\n\"B\"=hex:01,\\\r\n 02\r\n") +
                                              "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"A\"=\"other\"\r\n");
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(path, kKey, false, &err), kRegOk);
    // Replacing B turns it from binary into a string, and the text's backslash and quotes must be
    // escaped when written.
    ASSERT_EQ(key.SetString("B", "c:\\x \"y\""), kRegOk);
    ASSERT_EQ(key.SetString("New", "n"), kRegOk);
    ASSERT_EQ(key.SetDword("Num", 0x1234), kRegOk);

    RegKey again;
    // A second RegKey reads the file again, so the values below prove the writes reached the disk.
    ASSERT_EQ(again.Open(path, kKey, false, &err), kRegOk) << err;
    char buf[64];
    uint32_t size = sizeof buf;
    ASSERT_EQ(again.Query("B", nullptr, buf, &size), kRegOk);
    EXPECT_STREQ(buf, "c:\\x \"y\"");
    size = sizeof buf;
    ASSERT_EQ(again.Query("New", nullptr, buf, &size), kRegOk);
    uint32_t n = 0;
    size = 4;
    ASSERT_EQ(again.Query("Num", nullptr, &n, &size), kRegOk);
    EXPECT_EQ(n, 0x1234u);
    std::string text = dir.Read("r.reg");
    EXPECT_NE(text.find("; operator's note"), std::string::npos);
    EXPECT_NE(text.find("\"A\"=\"other\""), std::string::npos);
    // The new values belong to our key, before the other key's section.
    EXPECT_LT(text.find("\"New\""), text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]"));

    // A failing disk leaves the file exactly as it was.
    SetWriteFault("r.reg", ENOSPC);
    // With a write fault set on r.reg, SetString reports an I/O error; the fault is cleared before
    // the check so the final read compares the whole file with its earlier text.
    EXPECT_EQ(again.SetString("A", "lost"), kRegIoError);
    SetWriteFault("", 0);
    EXPECT_EQ(dir.Read("r.reg"), text);
}

// Texts the quoted form cannot carry, and files that end oddly, survive a write:
// the file is still readable afterwards and gives the value back.
TEST(RegistryTest, LineBreaksInValuesAndALoneCrAtTheEndStayReadable) {
    // Creation is allowed, so the key starts from a new, empty file.
    test::TempDir dir;
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(dir / "r.reg", kKey, true, &err), kRegOk) << err;
    // The value holds a CRLF and a lone LF, which one quoted line cannot carry; reopening and
    // reading it back shows that whatever was written still parses.
    ASSERT_EQ(key.SetString("Text", "a\r\nb\nc"), kRegOk);
    RegKey again;
    ASSERT_EQ(again.Open(dir / "r.reg", kKey, false, &err), kRegOk) << err;
    char buf[16];
    uint32_t size = sizeof buf;
    ASSERT_EQ(again.Query("Text", nullptr, buf, &size), kRegOk);
    EXPECT_STREQ(buf, "a\r\nb\nc");

    // A file with the REGEDIT4 header and a final CR without LF must open for writing, and the
    // file it leaves must then open read-only.
    dir.Write("cr.reg", "REGEDIT4\r");
    ASSERT_EQ(key.Open(dir / "cr.reg", kKey, true, &err), kRegOk) << err;
    ASSERT_EQ(again.Open(dir / "cr.reg", kKey, false, &err), kRegOk) << err;
}

}  // namespace
}  // namespace tarn
