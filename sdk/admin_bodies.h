// Request bodies of the gateway's administration services ("OPERATOR_MANAGER"
// and "GROUP_MANAGER") and the records of their list replies: blank bodies,
// fixed-width fields, and the conversions to and from their wire form.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "gateway/proto/admin_types.h"
#include "gateway/proto/directory_types.h"

namespace tarn::sdk {

// Puts `text` into a fixed-width field, cut at its width and padded with spaces.
template <size_t N>
void PutField(char (&field)[N], const std::string& text) {
    snprintf(field, N, "%-*.*s", int(N - 1), int(N - 1), text.c_str());
}

// Bodies with every field blank (spaces), ready for the fields a request sets.
OperatorBody BlankOperatorBody();
GroupBody BlankGroupBody();

// The wire forms: OPERATOR_BODY_LEN, GROUP_BODY_LEN and FTP_RIGHT_TABLE_LEN bytes.
std::string OperatorBodyWire(const OperatorBody& b);
std::string GroupBodyWire(const GroupBody& b);
std::string FileRightWire(const FileRightRecord& r);

// The records of a list reply's data: `len` bytes each, converted with `table`.
// False (with the reason) when the data is not a whole number of records.
template <typename Rec>
bool ListRecords(const std::string& data, int len, const FieldDesc* table, std::vector<Rec>* out,
                 std::string* err);

}  // namespace tarn::sdk
