// Client library: the layout of the message heads. Included where the gateway's
// wire records are in force and, by the header check, where the installed
// header's own copies are, so that the two copies cannot drift apart.
#pragma once

#include <cstddef>

namespace tarn::sdk::layout {

static_assert(HEAD_LEN == 126 && SIG_LEN == 128);

static_assert(sizeof(ReqHead) == 135);
static_assert(offsetof(ReqHead, TransId) == 0);
static_assert(offsetof(ReqHead, ClientTransId) == 17);
static_assert(offsetof(ReqHead, ServiceDomain) == 28);
static_assert(offsetof(ReqHead, ServiceName) == 45);
static_assert(offsetof(ReqHead, ServiceType) == 62);
static_assert(offsetof(ReqHead, UserId) == 65);
static_assert(offsetof(ReqHead, OperatorId) == 74);
static_assert(offsetof(ReqHead, DataSize) == 83);
static_assert(offsetof(ReqHead, SigFlag) == 93);
static_assert(offsetof(ReqHead, Note) == 94);

static_assert(sizeof(RepHead) == 134);
static_assert(offsetof(RepHead, TransId) == 0);
static_assert(offsetof(RepHead, ClientTransId) == 17);
static_assert(offsetof(RepHead, ServiceDomain) == 28);
static_assert(offsetof(RepHead, ServiceName) == 45);
static_assert(offsetof(RepHead, ServiceType) == 62);
static_assert(offsetof(RepHead, RETCODE) == 65);
static_assert(offsetof(RepHead, DataSize) == 70);
static_assert(offsetof(RepHead, SigFlag) == 80);
static_assert(offsetof(RepHead, Note1) == 81);

}  // namespace tarn::sdk::layout
