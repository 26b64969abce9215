/* Token session calls over the wire client. */
#include "wire-session.h"

#include "trv-rpc.h"

#include <stdexcept>
#include <string>

using namespace trv_wire;

namespace trv_reliability {

// Runs one token session as PKCS#11 calls, each built as a Request and sent through the ok() or
// rv() of the base class. The handshake goes first on a connection; the slot it finds is passed to
// open(), which stores the handle in session_, and the later calls send that handle as their first
// argument. An operation that needs an Init call is started and finished inside one method, so a
// caller has no half-done operation to look after unless a call throws in between.
const std::string kUserPin = trv_test::TokenSettings().user_pin;

const Bytes kP256 = from_hex("06 08 2a 86 48 ce 3d 03 01 07");

namespace {

Attribute flag(uint32_t type, bool on)
{
    return Attribute::value(type, {static_cast<uint8_t>(on ? CK_TRUE : CK_FALSE)});
}

Bytes padded_label(const std::string &label)
{
    // Token labels are 32-byte fields filled with blanks and without a terminator; a 12-character
    // label gets 20 spaces. The label may be at most 32 characters, as the subtraction is
    // unsigned.
    return text_bytes(label + std::string(32 - label.size(), ' '));
}

} // namespace

uint64_t WireSession::handshake_and_find_slot(trv_test::Module module)
{
    ok(handshake_request());
    UlongArrayOut slots = ok(Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(16)).au();
    if (!slots.has_data || slots.values.empty())
        throw std::runtime_error("C_GetSlotList: no slot with a token");
    if (module == trv_test::Module::TestModule)
        return slots.values.front();
    const std::string label = trv_test::TokenSettings().label;
    for (uint64_t slot : slots.values) {
        Response info = ok(Request(TRV_RPC_CALL_C_GetTokenInfo).u(slot));
        // The label is the first field of the response, so the first s() reads it.
        if (info.s() == padded_label(label))
            return slot;
    }
    throw std::runtime_error("no slot holds the token \"" + label + "\"");
}

uint64_t WireSession::open(uint64_t slot)
{
    session_ = ok(Request(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION | CKF_RW_SESSION)).u();
    return session_;
}

void WireSession::login()
{
    // Sent with rv() and not ok(), because one of the error codes is acceptable here.
    uint64_t code = rv(Request(TRV_RPC_CALL_C_Login).u(session_).u(CKU_USER).ay(text_bytes(kUserPin)));
    if (code != CKR_OK && code != CKR_USER_ALREADY_LOGGED_IN)
        throw std::runtime_error("C_Login failed with 0x" + to_hex(be32((uint32_t)code)));
}

EcKey WireSession::generate_ec_key(bool on_token)
{
    std::vector<Attribute> pub = {Attribute::value(CKA_EC_PARAMS, kP256), flag(CKA_TOKEN, on_token),
                                  flag(CKA_VERIFY, true), Attribute::value(CKA_LABEL, text_bytes("rel-ec"))};
    std::vector<Attribute> priv = {flag(CKA_TOKEN, on_token), flag(CKA_PRIVATE, true), flag(CKA_SIGN, true),
                                   flag(CKA_SENSITIVE, true), Attribute::value(CKA_LABEL, text_bytes("rel-ec"))};
    Response keys =
        ok(Request(TRV_RPC_CALL_C_GenerateKeyPair).u(session_).M(CKM_EC_KEY_PAIR_GEN).aA(pub).aA(priv));
    EcKey key;
    // Each u() takes the next field, and the public handle comes before the private one.
    key.public_key = keys.u();
    key.private_key = keys.u();
    return key;
}

Bytes WireSession::sign_ecdsa(uint64_t private_key, const Bytes &hash)
{
    ok(Request(TRV_RPC_CALL_C_SignInit).u(session_).M(CKM_ECDSA).u(private_key));
    /* A P-256 signature is 64 bytes; a buffer of that size needs no length
     * query. */
    ByteArrayOut sig = ok(Request(TRV_RPC_CALL_C_Sign).u(session_).ay(hash).fy(64)).ay();
    if (!sig.has_data || sig.data.size() != 64)
        throw std::runtime_error("C_Sign: no 64-byte signature");
    return sig.data;
}

void WireSession::verify_ecdsa(uint64_t public_key, const Bytes &hash, const Bytes &signature)
{
    ok(Request(TRV_RPC_CALL_C_VerifyInit).u(session_).M(CKM_ECDSA).u(public_key));
    ok(Request(TRV_RPC_CALL_C_Verify).u(session_).ay(hash).ay(signature));
}

Bytes WireSession::sha256(const Bytes &data)
{
    ok(Request(TRV_RPC_CALL_C_DigestInit).u(session_).M(CKM_SHA256));
    ByteArrayOut digest = ok(Request(TRV_RPC_CALL_C_Digest).u(session_).ay(data).fy(32)).ay();
    if (!digest.has_data || digest.data.size() != 32)
        throw std::runtime_error("C_Digest: no 32-byte digest");
    return digest.data;
}

Bytes WireSession::random(uint32_t n)
{
    ByteArrayOut out = ok(Request(TRV_RPC_CALL_C_GenerateRandom).u(session_).fy(n)).ay();
    if (!out.has_data || out.data.size() != n)
        throw std::runtime_error("C_GenerateRandom: not the bytes asked for");
    return out.data;
}

std::vector<uint64_t> WireSession::find(uint64_t object_class)
{
    ok(Request(TRV_RPC_CALL_C_FindObjectsInit).u(session_).aA({Attribute::ulong_value(CKA_CLASS, object_class)}));
    // One call with room for 64 handles; matches beyond that are not fetched. The Final call then
    // ends the search, without which the session could not start another.
    UlongArrayOut found = ok(Request(TRV_RPC_CALL_C_FindObjects).u(session_).fu(64)).au();
    ok(Request(TRV_RPC_CALL_C_FindObjectsFinal).u(session_));
    return found.values;
}

Bytes WireSession::attribute(uint64_t object, uint32_t type, uint32_t capacity)
{
    // The response carries the attributes and then the module's own code, so a regular response
    // can still report a failure and the code has to be checked separately.
    Response r = ok(Request(TRV_RPC_CALL_C_GetAttributeValue).u(session_).u(object).fA({{type, capacity}}));
    std::vector<AttributeOut> attrs = r.aA();
    uint64_t rv = r.u();
    if (rv != CKR_OK || attrs.size() != 1 || !attrs[0].data)
        throw std::runtime_error("C_GetAttributeValue: no value (module code " + std::to_string(rv) + ")");
    return *attrs[0].data;
}

void WireSession::close()
{
    ok(Request(TRV_RPC_CALL_C_CloseSession).u(session_));
    // Zero is the invalid handle, so session() no longer reports the closed session.
    session_ = 0;
}

} // namespace trv_reliability
