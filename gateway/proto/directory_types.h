// Local user directory: record layouts of the six enciphered table files and of
// the extended-rights table, their field tables and constants. Layouts only.
#pragma once

#include "gateway/proto/fields_types.h"

namespace tarn {

// Bytes of one record on disk (the enciphered record has the plain length).
constexpr int USER_TABLE_LEN = 123;
constexpr int GROUPTABLE_LEN = 130;
constexpr int USERRIGHTTABLE_LEN = 54;
constexpr int GROUPRIGHTTABLE_LEN = 43;
constexpr int FTP_RIGHT_TABLE_LEN = 70;

constexpr int CODE_LEN = 8;  // user, group and gateway codes

// The six enciphered tables, in the order their lists hang off UserDirectory.
enum TableId {
    kUserTable = 0,
    kGroupTable = 1,
    kUserRightTable = 2,
    kGroupRightTable = 3,
    kUserFileRightTable = 4,
    kGroupFileRightTable = 5,
};
constexpr int kTableCount = 6;

// Start-up, the reload after a download and the download's saves take the tables
// in this order; a change of the gateway PIN saves them in the second order.
constexpr TableId kTableLoadOrder[kTableCount] = {kUserTable,          kUserRightTable,
                                                  kGroupTable,         kGroupRightTable,
                                                  kUserFileRightTable, kGroupFileRightTable};
constexpr TableId kPinChangeSaveOrder[kTableCount] = {kUserTable,          kUserRightTable,
                                                      kUserFileRightTable, kGroupTable,
                                                      kGroupRightTable,    kGroupFileRightTable};

// One operator. In memory every text field holds the full padded text and a NUL.
struct UserRecord {
    char Name[41];
    char GroupCode[9];
    char UserCode[9];  // login name of the operator; key of the table
    char Reference[11];
    char PasswordDigest[33];  // 32 lowercase hex characters
    char Extra1[9];
    char Extra2[9];
    char Extra3[9];
    char Mark;  // raw byte
};
static_assert(sizeof(UserRecord) == 131, "UserRecord is 131 bytes in memory");

constexpr FieldDesc kUserRecordFromFile[] = {
    {40, 'A', 'C'}, {8, 'A', 'C'}, {8, 'A', 'C'}, {10, 'A', 'C'}, {32, 'A', 'C'},
    {8, 'A', 'C'},  {8, 'A', 'C'}, {8, 'A', 'C'}, {1, 'A', 'A'},  {0, 0, 0}};
constexpr FieldDesc kUserRecordToFile[] = {
    {40, 'C', 'A'}, {8, 'C', 'A'}, {8, 'C', 'A'}, {10, 'C', 'A'}, {32, 'C', 'A'},
    {8, 'C', 'A'},  {8, 'C', 'A'}, {8, 'C', 'A'}, {1, 'A', 'A'},  {0, 0, 0}};

// One group; the group leader logs in with the group code.
struct GroupRecord {
    char Name[41];
    char Remark[16];
    char GroupCode[9];  // key of the table
    char Reference[11];
    char PasswordDigest[33];
    char Extra1[9];
    char Extra2[9];
    char Extra3[9];
    char Mark;
};
static_assert(sizeof(GroupRecord) == 138, "GroupRecord is 138 bytes in memory");

constexpr FieldDesc kGroupRecordFromFile[] = {
    {40, 'A', 'C'}, {15, 'A', 'C'}, {8, 'A', 'C'}, {10, 'A', 'C'}, {32, 'A', 'C'},
    {8, 'A', 'C'},  {8, 'A', 'C'},  {8, 'A', 'C'}, {1, 'A', 'A'},  {0, 0, 0}};
constexpr FieldDesc kGroupRecordToFile[] = {
    {40, 'C', 'A'}, {15, 'C', 'A'}, {8, 'C', 'A'}, {10, 'C', 'A'}, {32, 'C', 'A'},
    {8, 'C', 'A'},  {8, 'C', 'A'},  {8, 'C', 'A'}, {1, 'A', 'A'},  {0, 0, 0}};

// One service that one user may use.
struct UserRightRecord {
    char GroupCode[9];
    char UserCode[9];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Option[4];  // third character '1' enables a right for one name and type
    char Level;      // raw; 'S' marks a service-registration right
};
static_assert(sizeof(UserRightRecord) == 60, "UserRightRecord is 60 bytes in memory");

constexpr FieldDesc kUserRightFromFile[] = {{8, 'A', 'C'},  {8, 'A', 'C'}, {16, 'A', 'C'},
                                            {16, 'A', 'C'}, {2, 'A', 'C'}, {3, 'A', 'C'},
                                            {1, 'A', 'A'},  {0, 0, 0}};
constexpr FieldDesc kUserRightToFile[] = {{8, 'C', 'A'},  {8, 'C', 'A'}, {16, 'C', 'A'},
                                          {16, 'C', 'A'}, {2, 'C', 'A'}, {3, 'C', 'A'},
                                          {1, 'A', 'A'},  {0, 0, 0}};

// One service granted to a group; ServiceType "**" stands for every type.
struct GroupRightRecord {
    char GroupCode[9];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Level;
};
static_assert(sizeof(GroupRightRecord) == 47, "GroupRightRecord is 47 bytes in memory");

constexpr FieldDesc kGroupRightFromFile[] = {{8, 'A', 'C'}, {16, 'A', 'C'}, {16, 'A', 'C'},
                                             {2, 'A', 'C'}, {1, 'A', 'A'},  {0, 0, 0}};
constexpr FieldDesc kGroupRightToFile[] = {{8, 'C', 'A'}, {16, 'C', 'A'}, {16, 'C', 'A'},
                                           {2, 'C', 'A'}, {1, 'A', 'A'},  {0, 0, 0}};

// One file right of a user or a group (the same layout serves both tables).
struct FileRightRecord {
    char OwnerCode[9];  // user code or group code
    char Folder[9];     // mailbox; "********" stands for every mailbox
    char FileMask[51];  // wildcard mask of file names
    char OpFlags[5];    // upload, download, rename, delete; '1' allows
};
static_assert(sizeof(FileRightRecord) == 74, "FileRightRecord is 74 bytes in memory");

constexpr FieldDesc kFileRightFromFile[] = {
    {8, 'A', 'C'}, {8, 'A', 'C'}, {50, 'A', 'C'}, {4, 'A', 'C'}, {0, 0, 0}};
constexpr FieldDesc kFileRightToFile[] = {
    {8, 'C', 'A'}, {8, 'C', 'A'}, {50, 'C', 'A'}, {4, 'C', 'A'}, {0, 0, 0}};

// One line of the plain-text extended-rights table: the file operation that a
// request for a service performs.
struct ExtRightRecord {
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char OpKind;  // '0' upload, '1' download, '2' rename, '3' delete
};
static_assert(sizeof(ExtRightRecord) == 38, "ExtRightRecord is 38 bytes in memory");

constexpr int kExtRightLineMax = 255;  // characters of one line read at a time

}  // namespace tarn
