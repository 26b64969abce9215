/*
 * The two kinds of client thread: one that calls a PKCS #11 module (SoftHSM2
 * in-process, or the client module), and one that replays the operation's
 * frames against the floor server.
 */
#ifndef TRV_BENCH_WORKERS_H
#define TRV_BENCH_WORKERS_H

#include "bench-floor.h"
#include "bench-ops.h"
#include "bench-runner.h"

namespace trv_bench {

class Pkcs11Worker : public Worker {
public:
    Pkcs11Worker(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const Keys &keys, const Operation &op)
        : ctx_(f, session, keys), op_(op)
    {
    }
    bool run_once(std::string *why) override;

private:
    OpContext ctx_;
    const Operation &op_;
};

class FloorWorker : public Worker {
public:
    FloorWorker(const Endpoint &where, const Operation &op, bool spin) : client_(where, op.id, spin) {}
    bool run_once(std::string *why) override;

private:
    FloorClient client_;
};

} // namespace trv_bench

#endif
