/*
 * Builds blank administration request bodies, converts bodies and file-right records to their
 * fixed-length wire form through the field tables, and splits a list reply's data into records. A
 * blank body is zeroed first. Each text field is then filled with spaces by PutField, and the
 * single-character Mark and Level are set to a space, so no field reaches ConvertFields holding
 * stray bytes. Each wire converter writes into a stack buffer of exactly the wire length and
 * returns all of it, padding included. ListRecords is instantiated here for the five list-reply
 * record types, so other files can call it knowing only the header's declaration.
 */
#include "sdk/admin_bodies.h"

#include <cstring>

#include "gateway/proto/fields.h"

namespace tarn::sdk {

OperatorBody BlankOperatorBody() {
    OperatorBody b;
    // Zeroing the whole struct also clears any bytes between fields, which the sizeof-based
    // conversion covers.
    memset(&b, 0, sizeof b);
    PutField(b.Name, "");
    PutField(b.GroupCode, "");
    PutField(b.UserCode, "");
    PutField(b.PasswordDigest, "");
    PutField(b.Reference, "");
    PutField(b.OldDigest, "");
    PutField(b.NewDigest, "");
    PutField(b.Extra1, "");
    PutField(b.Extra2, "");
    PutField(b.Extra3, "");
    b.Mark = ' ';
    PutField(b.ServiceDomain, "");
    PutField(b.ServiceName, "");
    PutField(b.ServiceType, "");
    PutField(b.Option, "");
    b.Level = ' ';
    return b;
}

GroupBody BlankGroupBody() {
    GroupBody b;
    memset(&b, 0, sizeof b);
    PutField(b.Name, "");
    PutField(b.Remark, "");
    PutField(b.GroupCode, "");
    PutField(b.Reference, "");
    PutField(b.PasswordDigest, "");
    PutField(b.Extra1, "");
    PutField(b.Extra2, "");
    PutField(b.Extra3, "");
    b.Mark = ' ';
    PutField(b.Unused, "");
    PutField(b.ServiceDomain, "");
    PutField(b.ServiceName, "");
    PutField(b.ServiceType, "");
    b.Level = ' ';
    return b;
}

std::string OperatorBodyWire(const OperatorBody& b) {
    char w[OPERATOR_BODY_LEN];
    // ConvertFields is given both sizes, so the table can check reads against the struct and
    // writes against the wire buffer.
    ConvertFields(kOperatorBodyToWire, &b, sizeof b, w, sizeof w);
    return std::string(w, sizeof w);
}

std::string GroupBodyWire(const GroupBody& b) {
    char w[GROUP_BODY_LEN];
    ConvertFields(kGroupBodyToWire, &b, sizeof b, w, sizeof w);
    return std::string(w, sizeof w);
}

std::string FileRightWire(const FileRightRecord& r) {
    char w[FTP_RIGHT_TABLE_LEN];
    ConvertFields(kFileRightToFile, &r, sizeof r, w, sizeof w);
    return std::string(w, sizeof w);
}

template <typename Rec>
bool ListRecords(const std::string& data, int len, const FieldDesc* table, std::vector<Rec>* out,
                 std::string* err) {
    // A non-positive record length is refused before the modulo, which would otherwise divide by
    // zero. Empty data passes and yields no records. For example, 300 bytes with len 100 give
    // three records, while 250 bytes fail.
    if (len <= 0 || data.size() % size_t(len) != 0) {
        *err = "the reply holds " + std::to_string(data.size()) +
               " bytes, not a whole number of " + std::to_string(len) + "-byte records";
        return false;
    }
    for (size_t off = 0; off < data.size(); off += size_t(len)) {
        Rec r;
        // Each record is converted from exactly len bytes of the data into a fresh Rec. Records
        // are appended to out, which is not cleared first.
        ConvertFields(table, data.data() + off, size_t(len), &r, sizeof r);
        out->push_back(r);
    }
    return true;
}

// The list replies the administration services give.
template bool ListRecords<UserRecord>(const std::string&, int, const FieldDesc*, std::vector<UserRecord>*,
                                      std::string*);
template bool ListRecords<GroupRecord>(const std::string&, int, const FieldDesc*, std::vector<GroupRecord>*,
                                       std::string*);
template bool ListRecords<UserRightRecord>(const std::string&, int, const FieldDesc*,
                                           std::vector<UserRightRecord>*, std::string*);
template bool ListRecords<GroupRightRecord>(const std::string&, int, const FieldDesc*,
                                            std::vector<GroupRightRecord>*, std::string*);
template bool ListRecords<FileRightRecord>(const std::string&, int, const FieldDesc*,
                                           std::vector<FileRightRecord>*, std::string*);

}  // namespace tarn::sdk
