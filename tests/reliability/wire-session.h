/*
 * The calls of a token session spoken through the wire client, shared by
 * the reliability tests: find the token, open a session, log in, make an
 * EC key, sign, digest, read attributes.  Failures throw
 * std::runtime_error naming the call and its code.  Each response is
 * waited for with a limit generous enough for hundreds of busy connections
 * in a sanitizer build, so that only a daemon that stops answering fails a
 * test this way.
 */
#ifndef TRV_RELIABILITY_WIRE_SESSION_H
#define TRV_RELIABILITY_WIRE_SESSION_H

#include "test-daemon.h"
#include "trv-wire.h"

#include <cstdint>
#include <string>

namespace trv_reliability {

/* Whether this build runs under a sanitizer, whose own memory use and
 * speed make figures of memory meaningless. */
constexpr bool kSanitized =
#ifdef TRV_RELIABILITY_SANITIZED
    true;
#else
    false;
#endif

/* The user PIN of the token the daemon's SoftHSM2 runs on (test-daemon.h
 * makes it in the daemon's temporary directory). */
extern const std::string kUserPin;

/* DER of the P-256 curve's object identifier, as CKA_EC_PARAMS holds it. */
extern const trv_wire::Bytes kP256;

struct EcKey {
    uint64_t public_key = 0;
    uint64_t private_key = 0;
};

/* Each response is waited for with a limit generous enough for hundreds of
 * busy connections in a sanitizer build. */
constexpr int kAnswerLimitMs = kSanitized ? 60000 : 15000;

class WireSession : public trv_wire::CheckedCalls {
  public:
    explicit WireSession(trv_wire::Connection &connection) : CheckedCalls(connection, kAnswerLimitMs) {}

    /* The handshake; then the slot of the daemon's token (SoftHSM2: the
     * one whose token carries the label of the daemon's token store; the
     * test module: its first). */
    uint64_t handshake_and_find_slot(trv_test::Module module);
    /* A read-write session on `slot`; it becomes the session of the calls
     * below. */
    uint64_t open(uint64_t slot);
    /* C_Login as the user; a token already logged in for the daemon (the
     * module is shared by every connection) is fine. */
    void login();
    /* An EC P-256 key pair; a token key pair outlives the session. */
    EcKey generate_ec_key(bool on_token);
    trv_wire::Bytes sign_ecdsa(uint64_t private_key, const trv_wire::Bytes &hash);
    /* Throws unless the module accepts the signature. */
    void verify_ecdsa(uint64_t public_key, const trv_wire::Bytes &hash, const trv_wire::Bytes &signature);
    trv_wire::Bytes sha256(const trv_wire::Bytes &data);
    trv_wire::Bytes random(uint32_t n);
    /* The handles C_FindObjects gives for objects of `object_class`. */
    std::vector<uint64_t> find(uint64_t object_class);
    /* One attribute's value through C_GetAttributeValue. */
    trv_wire::Bytes attribute(uint64_t object, uint32_t type, uint32_t capacity);
    void close();

    uint64_t session() const { return session_; }

  private:
    uint64_t session_ = 0;
};

} // namespace trv_reliability

#endif /* TRV_RELIABILITY_WIRE_SESSION_H */
