/*
 * One application for the tests of several daemons: loads a PKCS #11
 * module (the client module), and signs with RSA on THREADS threads for
 * SECONDS, each thread with a session of its own on the first slot with a
 * token, logged in with the PIN of TRV_LOAD_PIN.  With TRV_LOAD_STOP naming
 * a file it stops sooner, once that file exists; with TRV_LOAD_MORE naming
 * one it starts two more threads once that file exists, whose calls, made
 * at once with the others', need connections of their own.
 *
 *   sign-load MODULE SECONDS THREADS [KEY-LABEL]
 *
 * A call that fails is counted and recovered from as an application
 * recovers after a token removal: the thread opens a session again, logs
 * in again and finds its key, and goes on signing.  While it runs it
 * prints
 *
 *   ready                  every thread has signed (again once more
 *                          threads have begun)
 *   recovered              after a failure, every thread signs again
 *
 * and at the end
 *
 *   signs N
 *   failed RV COUNT        one line per return value seen, hex
 *   slowest CALL S s       the longest a thread went without a call
 *                          (as often as it is looked at, every 50 ms)
 *   stuck thread T in CALL for S s (waits in WCHAN, system call N)
 *                          a thread made no call for 15 s, other than
 *                          waiting for its turn at a set-up (it hung),
 *                          one line per such thread
 *
 * and exits 0 when no call failed, 1 when one did, 2 for a wrong command
 * line or a set-up that never worked (no slot, no key).
 */
#include "proc-view.h"
#include "trv-pkcs11.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

CK_FUNCTION_LIST_PTR p11;
std::string pin;
std::string label = "load";
std::mutex failures_lock;
std::mutex set_up_lock;
std::map<CK_RV, unsigned long> failures;
std::atomic<unsigned long> failure_count{0};
std::atomic<unsigned long> signs{0};
std::atomic<bool> ever_ready{false};
std::atomic<int> finished{0};
std::atomic<bool> stop{false};
/* What a thread's last call did, for the ready and recovered lines. */
enum class Signing { not_yet, ok, failing };
/* A thread's last call time once it has ended, and while it waits for
 * the set-up lock: the set-ups of every application of a test take turns,
 * and a thread that waits for its turn is not hung (the one that holds the
 * lock is watched). */
const int64_t kDone = INT64_MAX;
const int64_t kWaiting = INT64_MAX - 1;
/* What the watching thread sees of a signing thread. */
struct Watched {
    /* When its last call returned; kDone, kWaiting. */
    std::atomic<int64_t> last_call{0};
    std::atomic<Signing> state{Signing::not_yet};
    /* The function it called last, and its thread id, for the line of a
     * thread that hung. */
    std::atomic<const char *> call{"no call yet"};
    std::atomic<pid_t> tid{0};
};
thread_local Watched *watched = nullptr;
const char *note_call(const char *name)
{
    if (watched)
        watched->call.store(name);
    return name;
}

/* A call to the module, its name noted first. */
#define P11(fn, ...) (note_call(#fn), p11->fn(__VA_ARGS__))

void failed(CK_RV rv)
{
    std::lock_guard<std::mutex> lock(failures_lock);
    failures[rv]++;
    failure_count++;
}

/* The first slot with a token; what C_GetSlotList failed with, or
 * CKR_TOKEN_NOT_PRESENT when there is none. */
CK_RV first_slot(CK_SLOT_ID *slot)
{
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    CK_RV rv = P11(C_GetSlotList, CK_TRUE, slots, &n);
    if (rv == CKR_OK && n == 0)
        rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK)
        *slot = slots[0];
    return rv;
}

/* Holds one lock among the threads of this process and, with
 * TRV_LOAD_LOCK naming a file, among the applications of a test.
 * SoftHSM2's file store loses its token, or worse, when one process reads
 * it while another rewrites it: a daemon's worker reads it when it
 * initialises the module for an application's first connection, and
 * rewrites it at a login.  Its own processes, without any daemon, show it
 * too: four that log in over and over on one store fail one login in
 * twenty ("Could not get the token flags", "Token integrity check failed").
 * So what may bring either about, a set-up, is done one at a time. */
class SetUpLock {
  public:
    /* `last_call`, when given, is the waiting thread's, marked kWaiting
     * until the lock is held. */
    explicit SetUpLock(std::atomic<int64_t> *last_call = nullptr)
    {
        if (last_call)
            *last_call = kWaiting;
        lock_ = std::unique_lock<std::mutex>(set_up_lock);
        const char *shared = getenv("TRV_LOAD_LOCK");
        fd_ = shared ? open(shared, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
        if (last_call)
            *last_call = Clock::now().time_since_epoch().count();
    }
    ~SetUpLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SetUpLock(const SetUpLock &) = delete;
    SetUpLock &operator=(const SetUpLock &) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
    int fd_;
};

/* A session, logged in, and the private key; CKR_OK or what failed. */
CK_RV set_up(CK_SESSION_HANDLE *session, CK_OBJECT_HANDLE *key, std::atomic<int64_t> *last_call)
{
    SetUpLock lock(last_call);
    CK_SLOT_ID slot;
    CK_RV rv = first_slot(&slot);
    if (rv != CKR_OK)
        return rv;
    rv = P11(C_OpenSession, slot, CKF_SERIAL_SESSION, nullptr, nullptr, session);
    if (rv != CKR_OK)
        return rv;
    rv = P11(C_Login, *session, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        return rv;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, (void *)label.data(), label.size()}};
    rv = P11(C_FindObjectsInit, *session, find, 2);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG found = 0;
    rv = P11(C_FindObjects, *session, key, 1, &found);
    P11(C_FindObjectsFinal, *session);
    if (rv == CKR_OK && found != 1)
        rv = CKR_KEY_HANDLE_INVALID;
    return rv;
}

void sign_until(Clock::time_point end, Watched *self)
{
    watched = self;
    self->tid = (pid_t)gettid();
    std::atomic<int64_t> *last_call = &self->last_call;
    std::atomic<Signing> *state = &self->state;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    bool ready = false;
    unsigned char data[32] = {1, 2, 3};
    unsigned char signature[512];
    while (Clock::now() < end && !stop) {
        CK_RV rv;
        if (!ready) {
            /* A session whose call failed is dropped, not closed: its
             * daemon may be gone, and the same handle may name another
             * thread's new session on the daemon that serves the
             * application now, which closing would end (and, the last
             * one, log the application out). */
            session = CK_INVALID_HANDLE;
            rv = set_up(&session, &key, last_call);
            ready = rv == CKR_OK;
            ever_ready = ever_ready || ready;
        } else {
            CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            rv = P11(C_SignInit, session, &mech, key);
            CK_ULONG len = sizeof(signature);
            if (rv == CKR_OK)
                rv = P11(C_Sign, session, data, sizeof(data), signature, &len);
            if (rv == CKR_OK) {
                signs++;
                *state = Signing::ok;
            } else {
                ready = false;
            }
        }
        last_call->store(Clock::now().time_since_epoch().count());
        if (rv != CKR_OK) {
            *state = Signing::failing;
            failed(rv);
            /* What failed may take a moment to come back. */
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (session != CK_INVALID_HANDLE)
        P11(C_CloseSession, session);
    last_call->store(kDone);
    finished++;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: sign-load MODULE SECONDS THREADS [KEY-LABEL]\n");
        return 2;
    }
    const char *env_pin = getenv("TRV_LOAD_PIN");
    pin = env_pin ? env_pin : "";
    if (argc == 5)
        label = argv[4];
    double seconds = atof(argv[2]);
    int threads = atoi(argv[3]);
    void *lib = dlopen(argv[1], RTLD_NOW);
    CK_C_GetFunctionList get = lib ? (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList") : nullptr;
    if (!get || get(&p11) != CKR_OK || threads <= 0) {
        fprintf(stderr, "sign-load: cannot load %s\n", argv[1]);
        return 2;
    }
    CK_RV rv;
    {
        /* The first call may be the one that has a worker initialise the
         * module for this application. */
        SetUpLock lock;
        /* Threads call at once: the module must lock for them. */
        CK_C_INITIALIZE_ARGS args = {};
        args.flags = CKF_OS_LOCKING_OK;
        rv = P11(C_Initialize, &args);
        CK_SLOT_ID slot;
        if (rv == CKR_OK)
            first_slot(&slot);
    }
    if (rv != CKR_OK) {
        printf("initialize failed 0x%lx\n", (unsigned long)rv);
        return 2;
    }
    auto end = Clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    /* Room for the threads TRV_LOAD_MORE may add. */
    const int more = 2;
    std::vector<Watched> watch(threads + more);
    std::vector<std::thread> running;
    auto start = [&](int n) {
        for (int i = 0; i < n; ++i) {
            size_t t = running.size();
            watch[t].last_call = Clock::now().time_since_epoch().count();
            running.emplace_back(sign_until, end, &watch[t]);
        }
    };
    start(threads);
    const char *stop_file = getenv("TRV_LOAD_STOP");
    const char *more_file = getenv("TRV_LOAD_MORE");
    bool said_ready = false;
    unsigned long failures_said = 0;
    /* A thread that makes no call for this long is hung: it is said, and
     * the process ends without waiting for it.  Longer than any wait the
     * daemon bounds itself (a new connection's first request has 10 s), so
     * that a wait no deadline of the daemon would end is what it counts; a
     * shorter stall shows in the slowest wait. */
    const auto stuck_after = std::chrono::seconds(15);
    std::vector<std::string> stuck;
    double slowest = 0;
    const char *slowest_call = "no call";
    while (stuck.empty() && finished.load() < (int)running.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop_file && access(stop_file, F_OK) == 0)
            stop = true;
        if (more_file && running.size() == (size_t)threads && access(more_file, F_OK) == 0) {
            start(more);
            said_ready = false;
        }
        /* Read before the states: a failure counted by then leaves its
         * thread failing until it has signed again. */
        unsigned long failures_now = failure_count;
        auto begun = watch.begin() + running.size();
        if (std::all_of(watch.begin(), begun, [](const Watched &w) { return w.state == Signing::ok; }) &&
            (!said_ready || failures_now != failures_said)) {
            printf(said_ready ? "recovered\n" : "ready\n");
            fflush(stdout);
            said_ready = true;
            failures_said = failures_now;
        }
        for (size_t t = 0; t < running.size(); ++t) {
            int64_t last = watch[t].last_call.load();
            if (last == kDone || last == kWaiting)
                continue;
            auto quiet = Clock::now().time_since_epoch() - Clock::duration(last);
            if (std::chrono::duration<double>(quiet).count() > slowest) {
                slowest = std::chrono::duration<double>(quiet).count();
                slowest_call = watch[t].call.load();
            }
            if (quiet > stuck_after) {
                char line[128];
                snprintf(line, sizeof(line), "stuck thread %zu in %s for %.1f s (", t, watch[t].call.load(),
                         std::chrono::duration<double>(quiet).count());
                stuck.push_back(line + trv_test::kernel_wait_of(getpid(), watch[t].tid) + ")");
            }
        }
    }
    printf("signs %lu\n", signs.load());
    printf("slowest %s %.1f s\n", slowest_call, slowest);
    {
        std::lock_guard<std::mutex> lock(failures_lock);
        for (const auto &[code, count] : failures)
            printf("failed 0x%lx %lu\n", (unsigned long)code, count);
    }
    if (!stuck.empty()) {
        for (const auto &line : stuck)
            printf("%s\n", line.c_str());
        fflush(stdout);
        _exit(1);
    }
    for (auto &t : running)
        t.join();
    P11(C_Finalize, nullptr);
    if (!ever_ready)
        return 2;
    std::lock_guard<std::mutex> lock(failures_lock);
    return failures.empty() ? 0 : 1;
}
