// The plain-text extended-rights table "<GatePath>Data/ExtRightTable.dat": which
// file operation a request for a service performs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/core/util.h"
#include "gateway/directory/table_desc.h"

namespace tarn {
namespace {

// Parses one line (already trimmed, tab runs not yet replaced) into `rec`.
// Returns false when the line breaks the rules of the table.
bool ParseExtLine(const char* line, ExtRightRecord* rec) {
    // Every run of tabs becomes one '|'; the line is at most kExtRightLineMax bytes.
    char buf[kExtRightLineMax + 1];
    size_t j = 0;
    for (size_t i = 0; line[i] && j < kExtRightLineMax; ++i) {
        if (line[i] != '\t')
            buf[j++] = line[i];
        else if (i == 0 || line[i - 1] != '\t')
            buf[j++] = '|';
    }
    buf[j] = '\0';

    const char* f[4];
    size_t len[3];
    f[0] = buf;
    for (int k = 0; k < 3; ++k) {
        const char* bar = strchr(f[k], '|');
        if (!bar) return false;
        len[k] = size_t(bar - f[k]);
        f[k + 1] = bar + 1;
    }
    if (len[0] > 16 || len[1] > 16 || len[2] > 2) return false;
    if (f[3][0] < '0' || f[3][0] > '3') return false;  // also refuses an empty fourth field

    memset(rec, 0, sizeof *rec);
    memcpy(rec->ServiceDomain, f[0], len[0]);
    memcpy(rec->ServiceName, f[1], len[1]);
    memcpy(rec->ServiceType, f[2], len[2]);
    rec->OpKind = f[3][0];
    return true;
}

}  // namespace

int LoadExtRightTable(UserDirectory* d) {
    if (!d || !d->ExtRights) return -1;
    PTRLIST* l = d->ExtRights;
    l->ops->RemoveAll(l, kPtrListFreeItems);
    d->Generation[dir::kExtSlot] = dir::NewStamp();
    d->LoadStamp[dir::kExtSlot] = dir::NewStamp();

    FILE* f = fopen((d->GatePath + "Data/ExtRightTable.dat").c_str(), "rbe");
    if (!f) return -1;
    // Read in binary: a line keeps its line end, so a line of only "\r\n" is not
    // empty and ends the load as malformed.
    char line[kExtRightLineMax + 1];
    int result = 0;
    while (fgets(line, sizeof line, f)) {
        TrimBoth(line);
        if (line[0] == '#' || line[0] == '\n') continue;
        ExtRightRecord parsed;
        if (!ParseExtLine(line, &parsed)) {
            result = -1;
            break;
        }
        auto* rec = static_cast<ExtRightRecord*>(malloc(sizeof(ExtRightRecord)));
        if (!rec) {
            result = -1;
            break;
        }
        *rec = parsed;
        if (!l->ops->AddHead(l, rec)) {
            free(rec);
            result = -1;
            break;
        }
    }
    fclose(f);
    return result < 0 ? -1 : l->ops->GetCount(l);
}

}  // namespace tarn
