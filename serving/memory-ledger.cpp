/*
 * Keeps one running byte count for several processes in a shared mapping. One process creates the
 * memfd and maps it; a joining process maps the same descriptor and claims a slot with its pid,
 * after which what it adds goes to both its slot and the total. Once a process has ended,
 * releasing its pid takes the slot's remainder off the total and frees the slot for a later one.
 * Until a process has joined, its additions do nothing.
 */
#include "memory-ledger.h"

#include "trv-log.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

/* More than the workers a daemon has at once (its applications, the
 * spare, those finishing). */
constexpr size_t kSlots = 4096;

struct Slot {
    std::atomic<int32_t> pid;
    std::atomic<uint64_t> bytes;
};

struct Ledger {
    std::atomic<uint64_t> total;
    Slot slots[kSlots];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the ledger is shared between processes");

Ledger *ledger = nullptr;
Slot *mine = nullptr;

bool map_ledger(int fd)
{
    void *at = mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED)
        return false;
    ledger = static_cast<Ledger *>(at);
    return true;
}

} // namespace

int trv_rpc_ledger_create(void)
{
    int fd = memfd_create("trv-rpc-memory", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, sizeof(Ledger)) != 0 || !map_ledger(fd)) {
        trv_rpc_warn("no total of the workers' memory (PKCS11_DAEMON_MAX_MEMORY): %s", strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    /* A fresh memfd reads zero: no process, nothing counted. */
    return fd;
}

bool trv_rpc_ledger_join(int fd)
{
    bool mapped = map_ledger(fd);
    close(fd);
    if (!mapped) {
        trv_rpc_warn("worker: no share in the daemon's memory total: %s", strerror(errno));
        return false;
    }
    int32_t me = (int32_t)getpid();
    for (Slot &s : ledger->slots) {
        // Reset for every slot, because a failed exchange overwrites it with the pid it found.
        int32_t free_slot = 0;
        // The slot is taken only if its pid is still 0, so two workers joining at once cannot get
        // the same one.
        if (s.pid.compare_exchange_strong(free_slot, me)) {
            mine = &s;
            return true;
        }
    }
    trv_rpc_warn("worker: no share in the daemon's memory total: every slot is taken");
    munmap(ledger, sizeof(Ledger));
    ledger = nullptr;
    return false;
}

void trv_rpc_ledger_release(pid_t pid)
{
    if (!ledger)
        return;
    for (Slot &s : ledger->slots) {
        if (s.pid.load() == (int32_t)pid) {
            // Emptied before the pid is cleared: once the pid is 0 a new worker may claim the
            // slot, and its bytes would be wiped.
            ledger->total.fetch_sub(s.bytes.exchange(0));
            s.pid.store(0);
            return;
        }
    }
}

bool trv_rpc_ledger_joined(void)
{
    return mine != nullptr;
}

uint64_t trv_rpc_ledger_add(int64_t n)
{
    if (!mine)
        return 0;
    // A negative count relies on unsigned wraparound: -100 becomes 2^64 - 100, and adding that
    // lowers the count by 100.
    mine->bytes.fetch_add((uint64_t)n, std::memory_order_relaxed);
    return ledger->total.fetch_add((uint64_t)n, std::memory_order_relaxed) + (uint64_t)n;
}
