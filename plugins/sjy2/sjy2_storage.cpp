// SJY2 storage bodies: the data items and the certificate in the card's user flash, the
// key pairs of areas 1, 2, 4 and 5, and the calls that only touch the runtime's
// configuration. Each call opens the card library and ends it before it returns.
#include <string.h>

#include <string>

#include <openssl/crypto.h>

#include "plugins/sjy2/sjy2_backend.h"
#include "plugins/sjy2/sjy2_card.h"
#include "plugins/sjy2/sjy2_config.h"

namespace sjy2 {
namespace {

// The data item of an area and kind (area 3 holds one item whatever the kind), or null.
const FlashItem* FindItem(int area, int kind) {
    for (const FlashItem& f : kFlashItems)
        if (f.Area == area && (f.Kind == kind || f.Kind == -1)) return &f;
    return nullptr;
}

bool KnownKind(int kind) {
    return kind >= CDIP_ITEM_DATA0 && kind <= CDIP_ITEM_DATA4;
}

// The configuration file a storage call opens the card with: the first build checks the
// device number and writes the file; the later build names the system folder's file and
// takes no device number. A row of the storage family.
int StorageConfig(cdip::Call& c, int dev_num, const char* dev_param, std::string* path) {
    if (kBuild.First && !DeviceNumberOk(c, dev_num)) return CDIP_ROW_M_PARAMETER;
    switch (PrepareConfig(kBuild, dev_num, dev_param, path)) {
        case kConfigOk:
            return CDIP_ROW_SUCCESS;
        case kConfigBadParam:
            return CDIP_ROW_M_PARAMETER;
        default:
            return CDIP_ROW_M_FILE;
    }
}

// Stores a DER private key as the card key pair of a key area. Needs the manager state.
int PutKeyPair(cdip::Call& c, VMCSP_HANDLE h, int area, const unsigned char* der, int len) {
    if (ManagerState(h) != 1) return CDIP_ROW_M_FILE;
    RsaPrivateKeyRecord rec;
    if (cdip::DerToPrivateRecord(der, static_cast<uint32_t>(len), &rec) != 0)
        return CDIP_ROW_M_FILE;
    VmcspRsaPrivateKey card;
    static_assert(sizeof card == sizeof rec, "same private layout");
    memcpy(&card, &rec, sizeof card);
    int rc = VMCSP_PutRSAKeyPair(h, AreaKey(area), &card, static_cast<int>(card.bits));
    OPENSSL_cleanse(&rec, sizeof rec);
    OPENSSL_cleanse(&card, sizeof card);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_PutRSAKeyPair", rc);
        return CDIP_ROW_M_WRITE;
    }
    return CDIP_ROW_SUCCESS;
}

// Writes a data item. The length word is cleared first and set last, so an item whose
// data write fails reads as empty instead of as old and new bytes mixed; the data goes
// from a copy padded to whole words, never reading past the caller's bytes.
int PutItem(cdip::Call& c, VMCSP_HANDLE h, const FlashItem& item, const unsigned char* data,
            int len) {
    uint8_t buf[kMaxItemRoom] = {0};
    if (len > 0) memcpy(buf, data, static_cast<size_t>(len));
    int rc = WriteLengthWord(h, item.LenWord, 0);
    if (rc == 0 && len > 0) rc = FlashWriteWords(h, item.DataWord, buf, (len + 3) / 4);
    if (rc == 0) rc = WriteLengthWord(h, item.LenWord, static_cast<uint32_t>(len));
    OPENSSL_cleanse(buf, sizeof buf);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_UserWriteFlash", rc);
        return CDIP_ROW_M_WRITE;
    }
    return CDIP_ROW_SUCCESS;
}

// Reads a data item into out. A length word beyond the item's room (a damaged flash) is
// a read failure; `capacity` > 0 bounds what the caller's buffer takes.
int GetItem(cdip::Call& c, VMCSP_HANDLE h, const FlashItem& item, unsigned char* out, int* len,
            int capacity) {
    uint32_t n = 0;
    int rc = ReadLengthWord(h, item.LenWord, &n);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_UserReadFlash", rc);
        return CDIP_ROW_M_READ;
    }
    if (n > static_cast<uint32_t>(item.Room)) {
        c.Log(__LINE__, cdip::kLogError, "item length %u beyond its room.", n);
        return CDIP_ROW_M_READ;
    }
    if (capacity > 0 && n > static_cast<uint32_t>(capacity)) return CDIP_ROW_M_PARAMETER;
    uint8_t buf[kMaxItemRoom];
    if (n > 0 && (rc = FlashReadWords(h, item.DataWord, buf, static_cast<int>(n + 3) / 4)) != 0) {
        CardFailed(c, __LINE__, "VMCSP_UserReadFlash", rc);
        return CDIP_ROW_M_READ;
    }
    memcpy(out, buf, n);
    *len = static_cast<int>(n);
    OPENSSL_cleanse(buf, sizeof buf);
    return CDIP_ROW_SUCCESS;
}

// Reads the public key of a key area as DER.
int GetPublicKey(cdip::Call& c, VMCSP_HANDLE h, int area, unsigned char* out, int* len,
                 int capacity) {
    VmcspRsaPublicKey pub;
    int rc = VMCSP_GetRSAPublicKey(h, AreaKey(area), &pub);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GetRSAPublicKey", rc);
        return CDIP_ROW_M_READ;
    }
    RsaPublicKeyRecord rec;
    static_assert(sizeof rec == sizeof pub, "same public layout");
    memcpy(&rec, &pub, sizeof rec);
    cdip::DerItem der = {0, nullptr};
    if (cdip::PublicRecordToDer(&rec, &der) != 0) return CDIP_ROW_M_READ;
    int row = CDIP_ROW_SUCCESS;
    if (capacity > 0 && der.len > static_cast<uint32_t>(capacity)) {
        row = CDIP_ROW_M_PARAMETER;
    } else {
        memcpy(out, der.data, der.len);
        *len = static_cast<int>(der.len);
    }
    cdip::DerFreeItem(&der);
    return row;
}

}  // namespace

int MIsExist(cdip::Call& c, int, int dev_num, const char* dev_param) {
    std::string path;
    int row = StorageConfig(c, dev_num, dev_param, &path);
    if (row != CDIP_ROW_SUCCESS) return row;
    CardHold card;
    int rc = VMCSP_Init(&card.h, path.c_str(), nullptr);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_Init", rc);
        return CDIP_ROW_M_CONNECT;
    }
    return CDIP_ROW_SUCCESS;
}

// Nothing of the card changes: the first build only writes the configuration file.
int MFormat(cdip::Call& c, int, int dev_num, const char* dev_param) {
    std::string path;
    return StorageConfig(c, dev_num, dev_param, &path);
}

int MChangePass(cdip::Call& c, int, int, int dev_num, const char* dev_param, const char*,
                const char*) {
    std::string path;
    return StorageConfig(c, dev_num, dev_param, &path);
}

int MInit(cdip::Call& c, int, int area, int dev_num, const char* dev_param, const char* new_pin) {
    if (!DeviceNumberOk(c, dev_num)) return CDIP_ROW_M_PARAMETER;
    const AreaWords* words = nullptr;
    for (const AreaWords& a : kAreaWords)
        if (a.Area == area) words = &a;
    if (!words) return CDIP_ROW_M_PARAMETER;
    CardHold card;
    int row = OpenCard(c, kStorageRows, dev_num, dev_param, new_pin, &card.h);
    if (row != CDIP_ROW_SUCCESS) return row;
    const uint8_t zero[4 * 4] = {0};
    int rc = FlashWriteWords(card.h, words->First, zero, words->Count);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_UserWriteFlash", rc);
        return CDIP_ROW_M_INIT;
    }
    return CDIP_ROW_SUCCESS;
}

int MWrite(cdip::Call& c, int, int area, int dev_num, const char* dev_param, const char* pin,
           int kind, const unsigned char* data, int len) {
    if (!DeviceNumberOk(c, dev_num)) return CDIP_ROW_M_PARAMETER;
    if (!KnownKind(kind)) return CDIP_ROW_M_PARAMETER;
    const FlashItem* item = nullptr;
    if (kind == CDIP_ITEM_PRIKEY) {
        // Private keys go into the card's key slots only, never into the readable flash.
        if (!IsKeyArea(area) || !data || len <= 0) return CDIP_ROW_M_PARAMETER;
    } else {
        // A public key is read from the card's key, not written (area 3 takes any kind).
        if (kind == CDIP_ITEM_PUBKEY && area != 3) return CDIP_ROW_M_PARAMETER;
        item = FindItem(area, kind);
        if (!item || len < 0 || len > item->Room || (len > 0 && !data)) return CDIP_ROW_M_PARAMETER;
    }
    CardHold card;
    int row = OpenCard(c, kStorageRows, dev_num, dev_param, pin, &card.h);
    if (row != CDIP_ROW_SUCCESS) return row;
    return item ? PutItem(c, card.h, *item, data, len) : PutKeyPair(c, card.h, area, data, len);
}

int MRead(cdip::Call& c, int, int area, int dev_num, const char* dev_param, const char* pin,
          int kind, unsigned char* out, int* len) {
    if (!DeviceNumberOk(c, dev_num)) return CDIP_ROW_M_PARAMETER;
    if (!KnownKind(kind) || kind == CDIP_ITEM_PRIKEY || !out || !len) return CDIP_ROW_M_PARAMETER;
    const bool key = kind == CDIP_ITEM_PUBKEY && IsKeyArea(area);
    const FlashItem* item = key ? nullptr : FindItem(area, kind);
    if (!key && !item) return CDIP_ROW_M_PARAMETER;
    // The length is an output. A positive one on entry is the buffer's room; 0 (or less)
    // says the buffer holds the area's largest item, so only the item's room bounds it.
    const int capacity = *len > 0 ? *len : 0;
    CardHold card;
    int row = OpenCard(c, kStorageRows, dev_num, dev_param, pin, &card.h);
    if (row != CDIP_ROW_SUCCESS) return row;
    return key ? GetPublicKey(c, card.h, area, out, len, capacity)
               : GetItem(c, card.h, *item, out, len, capacity);
}

}  // namespace sjy2
