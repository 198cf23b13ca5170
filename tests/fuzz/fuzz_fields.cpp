// Fuzz target: the record converter ConvertFields with every field table of the
// client wire, the server frames, the table files, the directory exchanges with
// the server and the administration bodies, in both directions.
// Input: one byte choosing the table, then the source record (wire bytes, or the
// raw bytes of a memory record); the target buffer is exactly the record's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gateway/proto/wire_types.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/admin_types.h"
#include "gateway/proto/directory_types.h"
#include "gateway/proto/sync_types.h"
#include "gateway/serverlink/serverlink_types.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace tarn;

struct Row {
    const FieldDesc* table;
    size_t mem_size;  // the memory record's size
    bool from_wire;   // wire/file bytes to memory record
};

const Row kRows[] = {
    {kTxbFromWire, sizeof(TxbHeader), true},
    {kTxbToWire, sizeof(TxbHeader), false},
    {kReqHeadFromWire, sizeof(ReqHead), true},
    {kReqHeadToWire, sizeof(ReqHead), false},
    {kRepHeadFromWire, sizeof(RepHead), true},
    {kRepHeadToWire, sizeof(RepHead), false},
    {kLoginRecordFromWire, sizeof(LoginRecord), true},
    {kLoginRecordToWire, sizeof(LoginRecord), false},
    {kLoginReplyFromWire, sizeof(LoginReply), true},
    {kLoginReplyToWire, sizeof(LoginReply), false},
    {kHalvHeadFromWire, sizeof(HalvHeader), true},
    {kHalvHeadToWire, sizeof(HalvHeader), false},
    {kServerLogonRecordToWire, sizeof(ServerLogonRecord), false},
    {kServerLogonReplyFromWire, sizeof(ServerLogonReply), true},
    {kTransIdRequestToWire, sizeof(TransIdRequest), false},
    {kTransIdReplyFromWire, sizeof(TransIdReply), true},
    {kUserRecordFromFile, sizeof(UserRecord), true},
    {kUserRecordToFile, sizeof(UserRecord), false},
    {kGroupRecordFromFile, sizeof(GroupRecord), true},
    {kGroupRecordToFile, sizeof(GroupRecord), false},
    {kUserRightFromFile, sizeof(UserRightRecord), true},
    {kUserRightToFile, sizeof(UserRightRecord), false},
    {kGroupRightFromFile, sizeof(GroupRightRecord), true},
    {kGroupRightToFile, sizeof(GroupRightRecord), false},
    {kFileRightFromFile, sizeof(FileRightRecord), true},
    {kFileRightToFile, sizeof(FileRightRecord), false},
    {kUserInfoRecordToWire, sizeof(UserInfoRecord), false},
    {kUserInfoReplyFromWire, sizeof(UserInfoReply), true},
    {kHallRequestToWire, sizeof(HallRequest), false},
    {kWsyytRepFromWire, sizeof(WsyytRep), true},
    {kVersionRecordFromWire, sizeof(VersionRecord), true},
    {kServerUserRecordFromWire, sizeof(ServerUserRecord), true},
    {kDeviceInfoRecordToWire, sizeof(DeviceInfoRecord), false},
    {kDeviceInfoReplyFromWire, sizeof(DeviceInfoReply), true},
    {kOperatorBodyFromWire, sizeof(OperatorBody), true},
    {kOperatorBodyToWire, sizeof(OperatorBody), false},
    {kGroupBodyFromWire, sizeof(GroupBody), true},
    {kGroupBodyToWire, sizeof(GroupBody), false},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarn::fuzz::Input in(data, size);
    const Row& row = kRows[in.Byte() % kRowCount];
    const std::string src_bytes = in.Rest();

    size_t wire_size = 0, produced_size = 0;
    FieldsSizes(row.table, &wire_size, &produced_size);
    // Source and target in blocks of their exact sizes, so a stray byte is seen.
    std::unique_ptr<char[]> src(new char[src_bytes.size() + 1]);
    memcpy(src.get(), src_bytes.data(), src_bytes.size());
    const size_t cap = row.from_wire ? row.mem_size : produced_size;
    std::unique_ptr<char[]> dst(new char[cap ? cap : 1]);
    int n = ConvertFields(row.table, src.get(), src_bytes.size(), dst.get(), cap);
    if (n > int(cap)) abort();  // more than the caller's capacity
    // A record that is long enough always converts, and to the measured size.
    if (src_bytes.size() >= (row.from_wire ? wire_size : row.mem_size) && n != int(produced_size)) abort();
    return 0;
}
