/* The per-connection call state and the dispatcher. */
#include "callstate.h"

#include "handlers.h"
#include "memory-ledger.h"
#include "metrics.h"
#include "policy.h"
#include "registry.h"
#include "socket.h"

#include <stdint.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

namespace {

/* How much of a per-request block is filled with 0xFF; also the size from
 * which a block is mapped on its own instead of taken from the heap. */
const size_t TRV_CALL_FILL_MAX = 64 * 1024;

/* A message buffer that grew beyond this for one large request is given
 * back after it, so idle connections do not hold the memory of their
 * largest call. */
const uint32_t TRV_CALL_KEEP_BUFFER = 4 * 1024 * 1024;

/* What the requests of every connection of this process hold together. */
std::atomic<uint64_t> process_held{0};

/* The connection whose messages this thread allocates: the messages are
 * created, grown and freed only by their connection's thread. */
thread_local CallState *charged_call = nullptr;

/* Counts `size` bytes as held, by this process and in the daemon's total;
 * the two totals after it. */
void add(uint64_t size, uint64_t *process, uint64_t *daemon)
{
    *process = process_held.fetch_add(size, std::memory_order_relaxed) + size;
    *daemon = trv_rpc_ledger_add((int64_t)size);
}

void give(uint64_t size)
{
    process_held.fetch_sub(size, std::memory_order_relaxed);
    trv_rpc_ledger_add(-(int64_t)size);
}

bool beyond(uint64_t total, uint64_t bound)
{
    return bound && total > bound;
}

/* The most one request may commit; without a cap, what no size reaches. */
uint64_t request_cap()
{
    uint64_t cap = trv_rpc_serving_policy().max_request;
    return cap ? cap : UINT64_MAX;
}

/* Takes `size` bytes from the request's, the process's and the daemon's
 * allowances; false when any would be exceeded. */
bool take(CallState *cs, uint64_t size)
{
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    uint64_t cap = request_cap();
    if (cs && (size > cap || cs->held + cs->committed > cap - size))
        return false;
    uint64_t process, daemon;
    add(size, &process, &daemon);
    if (beyond(process, policy.max_memory) || beyond(daemon, policy.max_daemon_memory)) {
        give(size);
        return false;
    }
    return true;
}

/* The link in front of every per-request block, padded so that the caller's
 * bytes are aligned for any PKCS #11 structure. */
union BlockLink {
    struct {
        void *next;
        size_t size; /* the whole block, link included */
    } link;
    max_align_t align;
};

/* Called after the message's reset, so the bytes given back are zero. */
void give_back_large_buffer(TrvRpcMessage *msg)
{
    NibBuffer *buffer = &msg->buffer;
    if (buffer->capacity <= TRV_CALL_KEEP_BUFFER)
        return;
    NibAllocator allocator = buffer->allocator;
    nib_buffer_uninit(buffer);
    nib_buffer_init_full(buffer, 0, allocator);
}

/*
 * Per-request blocks hold what the module wrote (plaintext, random bytes,
 * attribute values), so none goes back with its bytes in it.  A heap block
 * is cleared before it is freed.  A large one (an output buffer is as large
 * as the client asks, up to 2 GiB) is mapped on its own and unmapped: its
 * pages go back to the system, which clears them, and clearing it here would
 * make memory resident that the module never wrote.
 */
BlockLink *new_block(size_t size)
{
    if (size < TRV_CALL_FILL_MAX)
        return static_cast<BlockLink *>(malloc(size));
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<BlockLink *>(mapped);
}

void release_block(BlockLink *block)
{
    size_t size = block->link.size;
    if (size < TRV_CALL_FILL_MAX) {
        explicit_bzero(block, size);
        free(block);
    } else {
        munmap(block, size);
    }
}

void release_blocks(CallState *cs)
{
    void *block = cs->allocated;
    while (block) {
        BlockLink *link = static_cast<BlockLink *>(block);
        block = link->link.next;
        give(link->link.size);
        release_block(link);
    }
    cs->allocated = nullptr;
    cs->committed = 0;
}

/* The messages' allocator: what a request's frame and its answer take is
 * counted with the request's per-request blocks, so the answer's copy of
 * a large output counts as much as the output.  Its blocks are the heap's
 * own (a message may be handed another allocator); a block counts its
 * usable size, the same when it is taken and when it is given back. */
void *charged_realloc(void *block, size_t size)
{
    CallState *cs = charged_call;
    if (block) {
        size_t had = malloc_usable_size(block);
        if (size) {
            void *moved = charged_realloc(nullptr, size);
            if (!moved)
                return nullptr;
            memcpy(moved, block, had < size ? had : size);
            explicit_bzero(block, had);
            charged_realloc(block, 0);
            return moved;
        }
        if (cs)
            cs->held -= had < cs->held ? had : cs->held;
        give(had);
        free(block);
        return nullptr;
    }
    if (!take(cs, size))
        return nullptr;
    void *fresh = malloc(size);
    give(size);
    if (!fresh)
        return nullptr;
    size_t got = malloc_usable_size(fresh);
    uint64_t process, daemon;
    add(got, &process, &daemon);
    if (cs)
        cs->held += got;
    return fresh;
}

} // namespace

CallRoom call_may_hold(CallState *cs, uint64_t frame)
{
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    uint64_t cap = request_cap();
    if (frame > cap)
        return CallRoom::over_request_cap;
    if (frame == cap || cs->held > cap - frame)
        return CallRoom::no_room_for_answer;
    if (beyond(process_held.load(std::memory_order_relaxed) + frame, policy.max_memory))
        return CallRoom::over_process_total;
    if (trv_rpc_ledger_joined() && beyond(trv_rpc_ledger_add(0) + frame, policy.max_daemon_memory))
        return CallRoom::over_daemon_total;
    return CallRoom::fits;
}

uint64_t trv_rpc_memory_held(void)
{
    return process_held.load(std::memory_order_relaxed);
}

int call_init(CallState *cs)
{
    TRV_ASSERT(cs);
    cs->held = 0;
    charged_call = cs;
    cs->req = trv_rpc_message_new(charged_realloc);
    cs->resp = trv_rpc_message_new(charged_realloc);
    if (!cs->req || !cs->resp) {
        trv_rpc_message_free(cs->req);
        trv_rpc_message_free(cs->resp);
        cs->req = cs->resp = nullptr;
        return 0;
    }
    cs->allocated = nullptr;
    return 1;
}

void *call_alloc(CallState *cs, int length)
{
    TRV_ASSERT(cs);
    if (length < 0)
        return nullptr;
    size_t size = sizeof(BlockLink) + (size_t)length;
    /* Output buffers are as large as the client asks: what one request may
     * make the daemon commit is capped, and beyond it the request fails
     * with CKR_DEVICE_MEMORY like any allocation. */
    if (!take(cs, size))
        return nullptr;
    BlockLink *block = new_block(size);
    if (!block) {
        give(size);
        return nullptr;
    }
    cs->committed += size;
    /* The caller's bytes never start out as zero: a handler that forgets to
     * fill something shows it.  Only the first 64 KiB are filled: an output
     * buffer is as large as the client asks (up to 2 GiB), and filling all
     * of it would make memory resident that the module never writes, so a
     * few short requests could exhaust the daemon's memory. */
    memset(block, 0xFF, size < TRV_CALL_FILL_MAX ? size : TRV_CALL_FILL_MAX);
    block->link.next = cs->allocated;
    block->link.size = size;
    cs->allocated = block;
    return block + 1;
}

void call_reset(CallState *cs)
{
    TRV_ASSERT(cs);
    release_blocks(cs);
    if (cs->req) {
        trv_rpc_message_reset(cs->req);
        give_back_large_buffer(cs->req);
    }
    if (cs->resp) {
        trv_rpc_message_reset(cs->resp);
        give_back_large_buffer(cs->resp);
    }
}

void call_uninit(CallState *cs)
{
    TRV_ASSERT(cs);
    call_reset(cs);
    trv_rpc_message_free(cs->req);
    trv_rpc_message_free(cs->resp);
    cs->req = nullptr;
    cs->resp = nullptr;
    if (charged_call == cs)
        charged_call = nullptr;
}

namespace {

/* Runs the handler of the parsed request and leaves its answer, or the
 * error response, in the response message; 0 when none can be built.
 * `*rv` receives the code the client is answered with. */
int answer(CallState *cs, CK_RV *rv)
{
    TrvRpcMessage *req = cs->req;
    TrvRpcMessage *resp = cs->resp;
    int32_t call_id = req->call_id.load(std::memory_order_relaxed);
    TRV_ASSERT(call_id > TRV_RPC_CALL_ERROR);
    TRV_ASSERT(call_id < TRV_RPC_CALL_MAX);

    if (!trv_rpc_message_prep(resp, call_id, TRV_RPC_RESPONSE)) {
        trv_rpc_warn("couldn't prepare message");
        return 0;
    }

    TrvRpcHandler handler = trv_rpc_handlers[call_id];
    TRV_ASSERT_TEXT(handler, "0 && \"Unchecked call\"");
    /* A module finalised for its application's return answers as a
     * finalised module does, whoever asks; only a handshake is heard. */
    CK_RV ret = call_id != TRV_RPC_CALL_C_Initialize && pkcs11_module_finalized.load(std::memory_order_acquire)
                    ? CKR_CRYPTOKI_NOT_INITIALIZED
                    : handler(cs);

    if (ret == CKR_OK) {
        if (nib_buffer_failed(&req->buffer)) {
            trv_rpc_warn("invalid request from module, probably too short");
            ret = CKR_DEVICE_ERROR;
        }
        if (nib_buffer_failed(&resp->buffer)) {
            trv_rpc_warn("out of memory error putting together message");
            ret = CKR_DEVICE_MEMORY;
        }
    }

    *rv = ret;
    if (ret != CKR_OK) {
        if (!trv_rpc_message_prep(resp, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE) ||
            !trv_rpc_message_write_ulong(resp, ret) || nib_buffer_failed(&resp->buffer)) {
            trv_rpc_warn("out of memory responding with error");
            return 0;
        }
        return 1;
    }

    TRV_ASSERT(trv_rpc_message_is_verified(resp));
    TRV_ASSERT(resp->call_type == TRV_RPC_RESPONSE);
    TRV_ASSERT(resp->call_id == req->call_id);
    TRV_ASSERT(trv_rpc_calls[resp->call_id].response);
    TRV_ASSERT(strcmp(trv_rpc_calls[resp->call_id].response, resp->signature) == 0);
    return 1;
}

} // namespace

int dispatch_call(CallState *cs)
{
    TRV_ASSERT(cs);
    /* The clock is read only where metrics are kept. */
    const bool counted = trv_rpc_metrics != nullptr;
    int64_t start = counted ? trv_rpc_monotonic_ns() : 0;
    CK_RV rv = CKR_DEVICE_MEMORY;
    int ok = answer(cs, &rv);
    if (counted)
        trv_rpc_count_call(cs->req->call_id.load(std::memory_order_relaxed), rv, trv_rpc_monotonic_ns() - start);
    /* The request (a PIN, a key's value) and what the module wrote into
     * per-request memory are not kept while the connection waits for its
     * next request; the response holds all the client is sent. */
    release_blocks(cs);
    trv_rpc_message_reset(cs->req);
    return ok;
}

void *call_alloc_array(CallState *cs, uint64_t count, size_t size)
{
    if (size && count > (uint64_t)INT32_MAX / size)
        return nullptr;
    return call_alloc(cs, (int)(count * size));
}
