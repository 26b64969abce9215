/*
 * What the requests of every worker of a daemon hold together.  Each worker
 * bounds its own requests' memory; the daemon's total bound needs one
 * count that every worker adds to: a small shared mapping (a memfd the main
 * process creates and hands each worker), with the daemon's total and one
 * slot per worker, so that what a worker that died still had counted is
 * taken off when the main process reaps it.
 */
#ifndef TRV_RPC_MEMORY_LEDGER_H
#define TRV_RPC_MEMORY_LEDGER_H

#include <stdint.h>
#include <sys/types.h>

/* The main process: creates and maps the ledger; its descriptor (for the
 * workers), -1 after a warning. */
int trv_rpc_ledger_create(void);
/* A worker: maps the ledger at `fd` and takes a slot of its own; false
 * after a warning (the worker then counts only its own memory). */
bool trv_rpc_ledger_join(int fd);
/* The main process: worker `pid` has ended; what it had counted goes. */
void trv_rpc_ledger_release(pid_t pid);

/* Whether this process counts in a ledger. */
bool trv_rpc_ledger_joined(void);

/* Adds `n` bytes (a negative count takes them off) to this process's slot
 * and the total; the total after it, 0 without a ledger. */
uint64_t trv_rpc_ledger_add(int64_t n);

#endif
