// Test side of the table files: records built field by field from their widths,
// enciphered with the engine directly, and files read back record by record, so
// that the directory library is checked against an independent writer and reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "gateway/directory/tables.h"
#include "gateway/core/gatelog.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace tarn::test {

inline const char kPin[] = "pin123";  // the table key is "pin123  "
inline const unsigned char kKey8[8] = {'p', 'i', 'n', '1', '2', '3', ' ', ' '};

// A fixed-width record from (text, width) pairs.
inline std::string Record(std::initializer_list<std::pair<std::string, size_t>> fields) {
    std::string r;
    for (const auto& f : fields) r += Pad(f.first, f.second);
    return r;
}

inline std::string UserLine(const std::string& code, const std::string& group,
                            const std::string& name = "Name", char mark = 'M') {
    return Record({{name, 40},
                   {group, 8},
                   {code, 8},
                   {"REF" + code, 10},
                   {"0123456789abcdef0123456789abcdef", 32},
                   {"x1", 8},
                   {"x2", 8},
                   {"x3", 8},
                   {std::string(1, mark), 1}});
}
inline std::string GroupLine(const std::string& code, const std::string& name = "Group") {
    return Record({{name, 40},
                   {"remark", 15},
                   {code, 8},
                   {"REF", 10},
                   {"fedcba9876543210fedcba9876543210", 32},
                   {"", 8},
                   {"", 8},
                   {"", 8},
                   {"G", 1}});
}
inline std::string UserRightLine(const std::string& group, const std::string& user,
                                 const std::string& domain, const std::string& name,
                                 const std::string& type, const std::string& option = "001",
                                 char level = 'A') {
    return Record({{group, 8},
                   {user, 8},
                   {domain, 16},
                   {name, 16},
                   {type, 2},
                   {option, 3},
                   {std::string(1, level), 1}});
}
inline std::string GroupRightLine(const std::string& group, const std::string& domain,
                                  const std::string& name, const std::string& type,
                                  char level = 'A') {
    return Record({{group, 8}, {domain, 16}, {name, 16}, {type, 2}, {std::string(1, level), 1}});
}
inline std::string FileRightLine(const std::string& owner, const std::string& folder,
                                 const std::string& mask, const std::string& ops) {
    return Record({{owner, 8}, {folder, 8}, {mask, 50}, {ops, 4}});
}

inline std::vector<unsigned char> KeyBlock(const unsigned char* key8) {
    std::vector<unsigned char> kb(16);
    int32_t len = 8, word = 0x4000;
    memcpy(kb.data(), &len, 4);
    memcpy(kb.data() + 4, &word, 4);
    memcpy(kb.data() + 8, key8, 8);
    return kb;
}

inline std::string Encipher(const std::string& plain, const unsigned char* key8 = kKey8) {
    auto kb = KeyBlock(key8);
    std::string out(plain.size(), '\0');
    int len = int(out.size());
    EXPECT_EQ(
        PELT_Encrypt(0x4000, kb.data(), 0, 0, reinterpret_cast<const unsigned char*>(plain.data()),
                     int(plain.size()), reinterpret_cast<unsigned char*>(out.data()), &len),
        1);
    EXPECT_EQ(len, int(plain.size()));
    return out;
}

// A table file image: every record enciphered on its own.
inline std::string FileOf(const std::vector<std::string>& records) {
    std::string f;
    for (const auto& r : records) f += Encipher(r);
    return f;
}

// The plain records of a file image of `reclen`-byte records.
inline std::vector<std::string> RecordsOf(const std::string& image, size_t reclen) {
    std::vector<std::string> out;
    auto kb = KeyBlock(kKey8);
    for (size_t at = 0; at + reclen <= image.size(); at += reclen) {
        std::string plain(reclen, '\0');
        int len = int(reclen);
        EXPECT_EQ(PELT_Decrypt(0x4000, kb.data(), 0, 0,
                               reinterpret_cast<const unsigned char*>(image.data() + at),
                               int(reclen), reinterpret_cast<unsigned char*>(plain.data()), &len),
                  1);
        out.push_back(plain);
    }
    return out;
}

// A temporary gate path with its Data and Log folders, a directory on it, the
// table key, and the gate log captured in a file.
class DirectoryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_.Write("Data/.keep", "");
        tmp_.Write("Log/.keep", "");
        gate_ = tmp_.path() + "/";
        SetGateLogConsole(false);
        SetGateLogPath(gate_.c_str());
        ASSERT_GT(OpenGateLog((tmp_ / "Log/TarnGate.log").c_str()), 0);
        dir_ = NewUserDirectory(gate_.c_str());
        ASSERT_NE(dir_, nullptr);
        MakeTableKey(kPin, &key_);
    }
    void TearDown() override {
        FreeUserDirectory(dir_);
        CloseGateLog();
        SetGateLogConsole(true);
    }
    // Everything the gate log received so far.
    std::string LogText() const {
        std::ifstream f(GateLogFileName(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string Data(const std::string& name) const { return tmp_.Read("Data/" + name); }

    TempDir tmp_;
    std::string gate_;
    UserDirectory* dir_ = nullptr;
    TableKey key_;
};

}  // namespace tarn::test
