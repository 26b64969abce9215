/*
 * The PKCS #11 information records (CK_INFO, CK_SLOT_INFO, CK_TOKEN_INFO,
 * CK_MECHANISM_INFO, CK_SESSION_INFO) field by field, in the order they
 * travel: "v" a CK_VERSION, "s" a space-padded text field of its fixed
 * width, "u" a CK_ULONG.  The daemon writes them and the client reads them
 * with visitors over this one description; the codes the description visits
 * are checked against the call table at compile time.
 *
 * A visitor has version(v), text(field) (a CK_UTF8CHAR array, whose size is
 * the width) and ulong(u), each returning false to stop: the first field
 * that fails ends the visit.
 */
#ifndef TRV_RPC_RECORDS_H
#define TRV_RPC_RECORDS_H

#include "trv-rpc.h"

#include <type_traits>

template <typename Record, typename Visitor> constexpr bool trv_rpc_record_fields(Record &r, Visitor &&v)
{
    using R = std::remove_const_t<Record>;
    if constexpr (std::is_same_v<R, CK_INFO>) {
        return v.version(r.cryptokiVersion) && v.text(r.manufacturerID) && v.ulong(r.flags) &&
               v.text(r.libraryDescription) && v.version(r.libraryVersion);
    } else if constexpr (std::is_same_v<R, CK_SLOT_INFO>) {
        return v.text(r.slotDescription) && v.text(r.manufacturerID) && v.ulong(r.flags) &&
               v.version(r.hardwareVersion) && v.version(r.firmwareVersion);
    } else if constexpr (std::is_same_v<R, CK_TOKEN_INFO>) {
        return v.text(r.label) && v.text(r.manufacturerID) && v.text(r.model) && v.text(r.serialNumber) &&
               v.ulong(r.flags) && v.ulong(r.ulMaxSessionCount) && v.ulong(r.ulSessionCount) &&
               v.ulong(r.ulMaxRwSessionCount) && v.ulong(r.ulRwSessionCount) && v.ulong(r.ulMaxPinLen) &&
               v.ulong(r.ulMinPinLen) && v.ulong(r.ulTotalPublicMemory) && v.ulong(r.ulFreePublicMemory) &&
               v.ulong(r.ulTotalPrivateMemory) && v.ulong(r.ulFreePrivateMemory) && v.version(r.hardwareVersion) &&
               v.version(r.firmwareVersion) && v.text(r.utcTime);
    } else if constexpr (std::is_same_v<R, CK_MECHANISM_INFO>) {
        return v.ulong(r.ulMinKeySize) && v.ulong(r.ulMaxKeySize) && v.ulong(r.flags);
    } else {
        static_assert(std::is_same_v<R, CK_SESSION_INFO>, "an information record of the protocol");
        return v.ulong(r.slotID) && v.ulong(r.state) && v.ulong(r.flags) && v.ulong(r.ulDeviceError);
    }
}

namespace trv_rpc_detail {
/* The codes a record's description visits, as a signature. */
struct RecordCodes {
    char codes[24] = {};
    int n = 0;
    constexpr bool add(char code)
    {
        codes[n++] = code;
        return true;
    }
    constexpr bool version(const CK_VERSION &) { return add('v'); }
    template <size_t N> constexpr bool text(const CK_UTF8CHAR (&)[N]) { return add('s'); }
    constexpr bool ulong(const CK_ULONG &) { return add('u'); }
};

template <typename Record> constexpr RecordCodes record_codes()
{
    const Record r{};
    RecordCodes codes;
    trv_rpc_record_fields(r, codes);
    return codes;
}
} // namespace trv_rpc_detail

/* The signature of a record: "vsusv" for CK_INFO, and so on. */
template <typename Record> inline constexpr trv_rpc_detail::RecordCodes trv_rpc_record_signature =
    trv_rpc_detail::record_codes<Record>();

namespace trv_rpc_detail {
template <typename Record> constexpr bool travels_as(int call_id)
{
    return same_text(trv_rpc_record_signature<Record>.codes, trv_rpc_calls[call_id].response);
}
} // namespace trv_rpc_detail

static_assert(trv_rpc_detail::travels_as<CK_INFO>(TRV_RPC_CALL_C_GetInfo) &&
                  trv_rpc_detail::travels_as<CK_SLOT_INFO>(TRV_RPC_CALL_C_GetSlotInfo) &&
                  trv_rpc_detail::travels_as<CK_TOKEN_INFO>(TRV_RPC_CALL_C_GetTokenInfo) &&
                  trv_rpc_detail::travels_as<CK_MECHANISM_INFO>(TRV_RPC_CALL_C_GetMechanismInfo) &&
                  trv_rpc_detail::travels_as<CK_SESSION_INFO>(TRV_RPC_CALL_C_GetSessionInfo),
              "each information record travels as the response of the call that returns it");

#endif /* TRV_RPC_RECORDS_H */
