/* The test module's shared state and output conventions. */
#include "testmod-state.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <thread>

namespace testmod {

namespace {

// Keeps the module's settings, sessions, searches and handle counters, and supplies the frame and
// output helpers its calls run on. load_config replaces the settings; the functions here then read
// them without a lock, while the session and search maps share one mutex. An output goes through
// chosen, which settles its content, and then put, which applies the two-call convention.
// TokenAccess and StoreRead reach beyond the process: they meet other instances through mark files
// and a record lock in the token directory.
Config settings;
std::atomic<bool> is_initialized{false};
std::atomic<int> in_flight{0};

std::mutex sessions_mutex;
std::map<CK_SESSION_HANDLE, Session> sessions;
/* Objects still to be found, by session: kept apart from the sessions so
 * that a search on a handle the module never opened stays possible. */
std::map<CK_SESSION_HANDLE, CK_ULONG> searches;
// Guarded by sessions_mutex. forget_sessions leaves it alone, so handles from before a reset are
// not handed out again.
CK_SESSION_HANDLE next_session = 1;
std::atomic<CK_OBJECT_HANDLE> next_object{100};

/* What a call gives: the natural output, or the configured length of fill. */
template <typename T, typename Filler> std::vector<T> chosen(int id, const std::vector<T> &natural, Filler filler)
{
    // A configured length of 0 differs from an unset one: it gives an empty output, not the
    // natural one.
    const std::optional<CK_ULONG> &n = settings.outlen[id];
    if (!n)
        return natural;
    std::vector<T> out;
    for (size_t i = 0; i < *n; ++i)
        out.push_back(filler(i));
    return out;
}

// On entry *len is the room in entries of T, on return the full length. With 64 entries and room
// for 16, the caller gets 64 and CKR_BUFFER_TOO_SMALL with nothing copied; with overstate set for
// the call, 16 entries are copied and it gets 64 with CKR_OK.
template <typename T> CK_RV put(int id, const std::vector<T> &content, T *out, CK_ULONG_PTR len)
{
    if (!len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG need = content.size();
    if (!out) {
        *len = need;
        return CKR_OK;
    }
    if (*len < need) {
        if (!settings.overstate[id]) {
            *len = need;
            return CKR_BUFFER_TOO_SMALL;
        }
        // The copy must come before *len is overwritten, since *len still holds the room here.
        std::copy(content.begin(), content.begin() + *len, out);
        *len = need;
        return CKR_OK;
    }
    std::copy(content.begin(), content.end(), out);
    *len = need;
    return CKR_OK;
}

} // namespace

const Config &config()
{
    return settings;
}

void load_config()
{
    settings = read_config();
    record_to(settings.record_path);
}

bool initialized()
{
    return is_initialized;
}

void set_initialized(bool on)
{
    is_initialized = on;
}

InFlight::InFlight(int id, bool counted) : counted_(counted)
{
    if (counted_) {
        // The test uses the increment's own result, so of two calls starting together exactly one
        // sees the higher count.
        int n = ++in_flight;
        if (settings.detect_overlap && n > 1)
            record(std::string("OVERLAP ") + function_name(id) + " in_flight=" + std::to_string(n));
    }
    // The sleep comes after the count went up, so the call is seen as in flight while it waits.
    if (counted_ && settings.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.delay_ms));
}

void take_slow_time(int id)
{
    if (id > 0 && id < TRV_RPC_CALL_MAX && settings.slow_ms[id] > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.slow_ms[id]));
}

InFlight::~InFlight()
{
    if (counted_)
        --in_flight;
}

namespace {

/* The store's record lock, `type` F_RDLCK or F_WRLCK, waited for; its
 * descriptor, -1 without the lock. */
int lock_store(short type)
{
    if (settings.token_dir.empty() || !settings.store_lock)
        return -1;
    // Opened for both reading and writing because fcntl wants a readable descriptor for F_RDLCK
    // and a writable one for F_WRLCK.
    int fd = open((settings.token_dir + "/store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    // One byte is enough: every lock taken here covers byte 0, which may be locked even in an
    // empty file.
    l.l_len = 1;
    // A signal can interrupt the wait, which is then started again.
    while (fcntl(fd, F_SETLKW, &l) < 0 && errno == EINTR) {
    }
    return fd;
}

} // namespace

StoreRead::StoreRead() : store_(lock_store(F_RDLCK))
{
    if (store_ >= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.token_ms));
}

StoreRead::~StoreRead()
{
    // Closing the descriptor also releases the record lock.
    if (store_ >= 0)
        close(store_);
}

TokenAccess::TokenAccess(const char *function, bool writing) : function_(function), writing_(writing)
{
    const std::string &dir = settings.token_dir;
    if (dir.empty())
        return;
    // Only the reading side locks, and exclusively, so it waits for StoreRead in other processes.
    // It does so before leaving its mark, so the wait itself is not taken for an access.
    if (!writing)
        store_ = lock_store(F_WRLCK);
    static std::atomic<unsigned> counter{0};
    // Gives names such as "r.4711.0": the process id lets check skip marks of its own process, the
    // counter keeps accesses within one process apart.
    mark_ = dir + "/" + (writing ? "w." : "r.") + std::to_string(getpid()) + "." + std::to_string(counter++);
    if (FILE *f = fopen(mark_.c_str(), "w"))
        fclose(f);
    // The mark exists before this first look, so of two overlapping accesses the later one to look
    // finds the other's. The second look catches those that arrived during the sleep.
    check();
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.token_ms));
    check();
}

TokenAccess::~TokenAccess()
{
    if (!mark_.empty())
        unlink(mark_.c_str());
    if (store_ >= 0)
        close(store_);
}

/* A mark of the other kind, from another process, is an overlap. */
void TokenAccess::check()
{
    DIR *d = opendir(settings.token_dir.c_str());
    if (!d)
        return;
    const std::string other = writing_ ? "r." : "w.";
    const std::string mine = std::to_string(getpid()) + ".";
    bool met = false;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The dot ending `mine` matters: process 471 compares "471." with "4711" in "w.4711.0" and
        // rightly sees another process.
        if (name.compare(0, 2, other) == 0 && name.compare(2, mine.size(), mine) != 0)
            met = true;
    }
    closedir(d);
    if (met)
        record("OVERLAP " + function_ + (writing_ ? " wrote the token while another process read it"
                                                  : " read the token while another process wrote it"));
}

Bytes fill_bytes(CK_ULONG n)
{
    return Bytes(n, settings.fill);
}

CK_RV put_bytes(int id, const Bytes &natural, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    Bytes content = chosen<unsigned char>(id, natural, [](size_t) { return settings.fill; });
    return put(id, content, out, out_len);
}

CK_RV put_ulongs(int id, const std::vector<CK_ULONG> &natural, CK_ULONG_PTR out, CK_ULONG_PTR count)
{
    // Repeats the natural list to the configured length: {1, 5} at length 3 gives 1, 5, 1. An
    // empty list counts 1, 2, 3 instead, which also avoids a modulo by zero.
    std::vector<CK_ULONG> content = chosen<CK_ULONG>(id, natural, [&natural](size_t i) -> CK_ULONG {
        return natural.empty() ? (CK_ULONG)(i + 1) : natural[i % natural.size()];
    });
    return put(id, content, out, count);
}

bool has_slot(CK_SLOT_ID slot)
{
    for (CK_SLOT_ID s : settings.slots)
        if (s == slot)
            return true;
    return false;
}

CK_SESSION_HANDLE open_session(CK_SLOT_ID slot, CK_FLAGS flags)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    CK_SESSION_HANDLE h = next_session++;
    sessions[h] = Session{slot, flags};
    return h;
}

// Hands out a copy, so the caller can use it after the mutex is released; `out` is untouched when
// the result is false.
bool session(CK_SESSION_HANDLE h, Session *out)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    auto it = sessions.find(h);
    if (it == sessions.end())
        return false;
    *out = it->second;
    return true;
}

bool close_session(CK_SESSION_HANDLE h)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    return sessions.erase(h) > 0;
}

void close_all_sessions(CK_SLOT_ID slot)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    // erase returns the next entry, since the erased iterator can no longer be advanced.
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it->second.slot == slot ? sessions.erase(it) : std::next(it);
}

CK_ULONG session_count(CK_SLOT_ID slot)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    CK_ULONG n = 0;
    for (auto &entry : sessions)
        n += entry.second.slot == slot;
    return n;
}

void forget_sessions()
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    sessions.clear();
    searches.clear();
}

void find_start(CK_SESSION_HANDLE h, CK_ULONG n)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    // Replaces whatever an earlier search on this handle had left.
    searches[h] = n;
}

CK_ULONG find_take(CK_SESSION_HANDLE h, CK_ULONG max, CK_ULONG *remaining_before)
{
    std::lock_guard<std::mutex> hold(sessions_mutex);
    // A handle without a search gets a new entry of 0 and so finds nothing. With 5 left and a max
    // of 3, successive calls return 3, 2 and 0, and report 5, 2 and 0 as remaining before.
    CK_ULONG &left = searches[h];
    *remaining_before = left;
    CK_ULONG n = left < max ? left : max;
    left -= n;
    return n;
}

CK_OBJECT_HANDLE new_object()
{
    return next_object++;
}

} // namespace testmod
