/*
 * Calls to the daemon over one trv-wire connection, for tests that walk a
 * session: a call whose answer is an error, or that gets no answer, throws
 * std::runtime_error naming the function and the code, so a test reads as
 * the session it exercises.
 */
#ifndef TRV_SOFTHSM_DAEMON_CALLS_H
#define TRV_SOFTHSM_DAEMON_CALLS_H

#include "trv-wire.h"

#include <functional>

namespace trv_softhsm {

class DaemonCalls {
  public:
    explicit DaemonCalls(trv_wire::Connection &connection) : connection_(connection) {}

    /* The regular response to `request`. */
    trv_wire::Response ok(const trv_wire::Request &request);
    /* The code of an error response, CKR_OK (0) for a regular one. */
    uint64_t rv(const trv_wire::Request &request);

    /*
     * An output the way applications ask for it: a length query (capacity
     * 0), then the call with a buffer of the length it gave.  A length of 0
     * still gets a buffer of one byte: with none the module would take the
     * second call for another query and not finish the operation.
     */
    trv_wire::Bytes fetch(const std::function<trv_wire::Request(uint32_t capacity)> &make);

  private:
    trv_wire::Response answer(const trv_wire::Request &request);

    trv_wire::Connection &connection_;
};

} // namespace trv_softhsm

#endif /* TRV_SOFTHSM_DAEMON_CALLS_H */
