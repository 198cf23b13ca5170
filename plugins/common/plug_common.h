// The plug-in common library (static library plug_common, linked into every CDIP
// plug-in). Include this one header in a backend.
//
// What it gives:
//   cdip.h / cdip_types.h   the 23 export prototypes, records, codes, error rows
//   cdip_shape.h            the shared export shape (Ops table + CDIP_DEFINE_EXPORTS)
//   cdip_errors.h           the 41-row error table and the DER error-row buffer
//   call_log.h              the "KRyyyymmd.log" call log
//   der.h, rsa_keys.h       DER SEQUENCE / INTEGER, RSAREF records <-> DER keys
//   rsa.h                   raw RSA public / private operations, key generation
//   rsaref_random.h         the RSAREF random generator
//   digest.h, des.h         MD5, SHA-1, DES / two-key triple DES ECB and the DES MAC
//   soft_ops.h              software bodies shared by backends (key generation, raw
//                           RSA with DER keys, device info / ability records, OS random)
//
// What a backend supplies:
//   - its session record: a struct whose first member is a cdip::Session;
//   - an Ops table: start from cdip::DefaultOps(), set HandleSize = sizeof(record) and
//     the bodies it carries out, each returning a CdipRow (CDIP_ROW_SUCCESS or the error
//     row); bodies check their own arguments and close what they opened;
//   - optionally Enter / Leave hooks (a lock held for the whole of every export);
//   - one CDIP_DEFINE_EXPORTS(ops) at global scope, and the CMake call
//     cdip_add_plugin(<target> SOURCES ...) that links plug_common and exports only the
//     23 names.
//
// What the shape does for every export: the "<name> begin." entry line when the log
// switch is 1 (the session's switch, or the storage call's argument); the body; on
// failure the row goes to Session::LastError (session calls only) and the line
// "<name> Error;return code: 0x%08x." is written; on success "<name> end.". CDIP_C_Init
// allocates and zeroes the record before anything can fail (the caller ends it even after
// a failed Init); CDIP_C_End wipes and frees it after its body succeeded and clears the
// caller's handle; CDIP_C_GetLastErr is shared.
#pragma once

#include "plugins/common/call_log.h"
#include "plugins/common/cdip.h"
#include "plugins/common/cdip_errors.h"
#include "plugins/common/cdip_shape.h"
#include "plugins/common/cdip_types.h"
#include "plugins/common/der.h"
#include "plugins/common/des.h"
#include "plugins/common/digest.h"
#include "plugins/common/rsa.h"
#include "plugins/common/rsa_keys.h"
#include "plugins/common/rsaref_random.h"
#include "plugins/common/soft_ops.h"
