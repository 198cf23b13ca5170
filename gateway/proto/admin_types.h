// Request bodies of the directory administration ("OPERATOR_MANAGER" and
// "GROUP_MANAGER" of the domain "GATE_MANAGER"): layouts and field tables only.
#pragma once

#include "gateway/proto/fields_types.h"

namespace tarn {

constexpr int OPERATOR_BODY_LEN = 225;  // ServiceTypes "00" to "13" of OPERATOR_MANAGER
constexpr int GROUP_BODY_LEN = 197;     // ServiceTypes "00" to "09" of GROUP_MANAGER
constexpr int MAILBOX_NAME_LEN = 8;     // one name of the mailbox list

// Operator administration body in memory (text fields padded + NUL).
struct OperatorBody {
    char Name[41];
    char GroupCode[9];
    char UserCode[9];
    char PasswordDigest[33];
    char Reference[11];
    char OldDigest[33];
    char NewDigest[33];
    char Extra1[9];
    char Extra2[9];
    char Extra3[9];
    char Mark;  // raw
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Option[4];
    char Level;  // raw
};

constexpr FieldDesc kOperatorBodyFromWire[] = {
    {40, 'A', 'C'}, {8, 'A', 'C'}, {8, 'A', 'C'},  {32, 'A', 'C'}, {10, 'A', 'C'}, {32, 'A', 'C'},
    {32, 'A', 'C'}, {8, 'A', 'C'}, {8, 'A', 'C'},  {8, 'A', 'C'},  {1, 'A', 'A'},  {16, 'A', 'C'},
    {16, 'A', 'C'}, {2, 'A', 'C'}, {3, 'A', 'C'},  {1, 'A', 'A'},  {0, 0, 0}};
constexpr FieldDesc kOperatorBodyToWire[] = {
    {40, 'C', 'A'}, {8, 'C', 'A'}, {8, 'C', 'A'},  {32, 'C', 'A'}, {10, 'C', 'A'}, {32, 'C', 'A'},
    {32, 'C', 'A'}, {8, 'C', 'A'}, {8, 'C', 'A'},  {8, 'C', 'A'},  {1, 'A', 'A'},  {16, 'C', 'A'},
    {16, 'C', 'A'}, {2, 'C', 'A'}, {3, 'C', 'A'},  {1, 'A', 'A'},  {0, 0, 0}};

// Group administration body in memory: the nine fields of a group, 32 unused
// characters, and a group right's domain, name, type and level.
struct GroupBody {
    char Name[41];
    char Remark[16];
    char GroupCode[9];
    char Reference[11];
    char PasswordDigest[33];
    char Extra1[9];
    char Extra2[9];
    char Extra3[9];
    char Mark;  // raw
    char Unused[33];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Level;  // raw
};

constexpr FieldDesc kGroupBodyFromWire[] = {
    {40, 'A', 'C'}, {15, 'A', 'C'}, {8, 'A', 'C'},  {10, 'A', 'C'}, {32, 'A', 'C'}, {8, 'A', 'C'},
    {8, 'A', 'C'},  {8, 'A', 'C'},  {1, 'A', 'A'},  {32, 'A', 'C'}, {16, 'A', 'C'}, {16, 'A', 'C'},
    {2, 'A', 'C'},  {1, 'A', 'A'},  {0, 0, 0}};
constexpr FieldDesc kGroupBodyToWire[] = {
    {40, 'C', 'A'}, {15, 'C', 'A'}, {8, 'C', 'A'},  {10, 'C', 'A'}, {32, 'C', 'A'}, {8, 'C', 'A'},
    {8, 'C', 'A'},  {8, 'C', 'A'},  {1, 'A', 'A'},  {32, 'C', 'A'}, {16, 'C', 'A'}, {16, 'C', 'A'},
    {2, 'C', 'A'},  {1, 'A', 'A'},  {0, 0, 0}};

}  // namespace tarn
