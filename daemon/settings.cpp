/*
 * Reads the command line, the environment and an optional settings file into one DaemonSettings,
 * driven by a table whose rows hold a setting's names, default, help and setter. The same setter
 * reads a value wherever it comes from, so the checks are alike. daemon_settings_parse first
 * collects the options without applying them, then applies the defaults, then the file's or the
 * environment's values, then the options, each step overwriting the one before. Along the way it
 * gathers in `options` what a worker is to be started with.
 */
#include "settings.h"
#include "peer.h"
#include "health.h"
#include "slots.h"
#include "spin.h"
#include "trv-rpc.h"
#include "trv-assert.h"

#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <type_traits>

namespace {

using Setter = bool (*)(DaemonSettings *, const char *value, std::string *why);

/* One row of the settings table. */
struct Setting {
    const char *option; /* "--name", which takes "--name=VALUE" */
    const char *env;    /* the environment variable; null for the rows operators do not set */
    const char *value;  /* VALUE's name in --help */
    /* The default, written as an operator would write it and read by `set`
     * before anything else; null where the field's empty value is the
     * default. */
    const char *fallback;
    /* What --help says after the default, or in its place when there is
     * none. */
    const char *fallback_note;
    const char *help;
    Setter set;
    /* Given as a bare "--name", the option means "--name=" this. */
    const char *bare = nullptr;
};

bool read_unsigned(const char *value, uint64_t max, uint64_t *out)
{
    // strtoull would take a sign and turn "-1" into the largest value, and would read an empty
    // text as 0 without an error, so these are refused first.
    if (!*value || *value == '-' || *value == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(value, &end, 10);
    // errno catches a number too large for 64 bits, `*end` anything after the digits: "10s" stops
    // at the "s" and is refused instead of being read as 10.
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

/* What a number is, as a refusal says it. */
enum class Unit { whole, plain, seconds, bytes, bytes_or_zero };

// For the byte units only the lower bound is named, the upper one being too large to help an
// operator. The other units name both: a `count` setting given 0 is refused with "not a whole
// number from 1 to 1048576: 0".
std::string number_refusal(Unit unit, uint64_t min, uint64_t max)
{
    std::string range = std::to_string(min) + " to " + std::to_string(max);
    switch (unit) {
    case Unit::whole:
        return "not a whole number from " + range;
    case Unit::plain:
        return "not a number from " + range;
    case Unit::seconds:
        return "not a number of seconds from " + range;
    case Unit::bytes:
        return "not a byte count of at least " + std::to_string(min);
    case Unit::bytes_or_zero:
        return "not 0 nor a byte count of at least " + std::to_string(min);
    }
    return "not a number";
}

/* A setting that is a number from `Min` to `Max` (`bytes_or_zero`: 0 too)
 * in `Field`. */
template <auto Field, uint64_t Min, uint64_t Max, Unit U>
bool set_number(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t v;
    // read_unsigned has already held the value to Max, so only Min is left to check. For a
    // bytes_or_zero setting 0 passes and means no bound, 1 to 4095 are refused, and 4096 passes
    // again.
    if (!read_unsigned(value, Max, &v) || (v < Min && !(U == Unit::bytes_or_zero && v == 0))) {
        *why = number_refusal(U, Min, Max) + ": " + value;
        return false;
    }
    using Number = std::remove_reference_t<decltype(s->*Field)>;
    // The cast to the field's own type checks nothing, so a row's Max has to fit that type; a
    // larger one would be cut off silently.
    s->*Field = (Number)v;
    return true;
}

/* The kinds of number the table uses. */
template <auto Field> constexpr Setter count = set_number<Field, 1, 1u << 20, Unit::whole>;
// The range comes from the row, because the timeouts differ in their upper limits and in whether 0
// has a meaning: idle_timeout takes 0 to 2592000 (30 days), while first_request_timeout starts at
// 1 and so cannot be turned off.
template <auto Field, uint64_t Min, uint64_t Max>
constexpr Setter seconds = set_number<Field, Min, Max, Unit::seconds>;
/* At least what a frame of the largest small call needs; at most what a
 * 64-bit size can add up without wrapping. */
template <auto Field> constexpr Setter bytes = set_number<Field, 4096, (UINT64_MAX >> 2), Unit::bytes>;
template <auto Field>
constexpr Setter bytes_or_zero = set_number<Field, 4096, (UINT64_MAX >> 2), Unit::bytes_or_zero>;

/* A descriptor the main process passes a worker in `Field`: "bad WHAT
 * descriptor" when `value` is none. */
template <auto Field, const char *What> bool set_descriptor(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t fd;
    // The limit of 1073741824 lies within an int, so the cast below cannot change the number.
    // Whether the descriptor is open is not looked at here.
    if (!read_unsigned(value, 1u << 30, &fd)) {
        *why = std::string("bad ") + What + " descriptor";
        return false;
    }
    s->*Field = (int)fd;
    return true;
}
// Named arrays because a string literal cannot be a template argument; set_descriptor takes its
// `What` from these.
constexpr char kWorker[] = "worker", kLedger[] = "ledger", kTokenLock[] = "token lock";

/* A number's decimal digits, made by the compiler: a default that is
 * another file's constant is shown as that constant. */
template <unsigned long long N> struct Decimal {
    static constexpr size_t digits()
    {
        // Starts at 1 so that 0 still gets a digit; 9 gives 1, 10 gives 2 and 1000 gives 4.
        size_t d = 1;
        for (unsigned long long n = N; n >= 10; n /= 10)
            ++d;
        return d;
    }
    struct Text {
        char c[digits() + 1];
    };
    static constexpr Text make()
    {
        // Zeroed as a whole, which leaves the last character as the terminating NUL; the loop
        // fills only the digits, from the right. For 120 it writes "0" at index 2, "2" at index 1
        // and "1" at index 0.
        Text t{};
        unsigned long long n = N;
        for (size_t i = digits(); i-- > 0; n /= 10)
            t.c[i] = (char)('0' + n % 10);
        return t;
    }
    // A static member, so that the pointer to its characters that a table row keeps as `fallback`
    // stays valid as long as the program runs.
    static constexpr Text text = make();
};

// The address is stored unchecked. daemon_settings_parse looks at its scheme once every source has
// been applied, and the rest is left to the code that listens.
bool set_socket(DaemonSettings *s, const char *value, std::string *)
{
    s->socket = value;
    return true;
}

/* A setting that names a file. */
template <std::string DaemonSettings::*field> bool set_file(DaemonSettings *s, const char *value, std::string *why)
{
    // An empty value is refused rather than taken as unset, so an environment variable that is
    // present but empty stops the start with a reason, unless an option or the settings file gives
    // the setting.
    if (!*value) {
        *why = "an empty file name";
        return false;
    }
    s->*field = value;
    return true;
}

/* Any text: the module alone knows what its string means. */
bool set_module_args(DaemonSettings *s, const char *value, std::string *)
{
    s->module_args = value;
    return true;
}

bool set_isolation(DaemonSettings *s, const char *value, std::string *why)
{
    if (strcmp(value, "application") == 0)
        s->isolation = Isolation::application;
    else if (strcmp(value, "shared") == 0)
        s->isolation = Isolation::shared;
    else {
        *why = "neither application nor shared: " + std::string(value);
        return false;
    }
    return true;
}

bool set_spin(DaemonSettings *s, const char *value, std::string *why)
{
    return trv_spin_parse(value, &s->spin_us, why);
}

bool set_socket_mode(DaemonSettings *s, const char *value, std::string *why)
{
    errno = 0;
    char *end = nullptr;
    // Base 8 whether or not there is a leading 0: "600" and "0600" are the same mode, and "0680"
    // stops at the "8" and is refused. The bound keeps out setuid, setgid and sticky bits, and
    // also "-1", which strtoul turns into a huge number.
    unsigned long v = strtoul(value, &end, 8);
    if (!*value || errno || *end || v > 0777) {
        *why = "not an octal file mode: " + std::string(value);
        return false;
    }
    s->socket_mode = (mode_t)v;
    return true;
}

bool set_socket_group(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t gid;
    // A number is tried first, so a group whose name is all digits is taken as a gid. The highest
    // 32-bit value is left out because chown reads it as "leave the group alone"; it is then
    // looked up as a name like any other text.
    if (read_unsigned(value, UINT32_MAX - 1, &gid)) {
        s->socket_group = (gid_t)gid;
    } else {
        struct group *g = getgrnam(value);
        if (!g) {
            *why = "no such group: " + std::string(value);
            return false;
        }
        s->socket_group = g->gr_gid;
    }
    // Kept apart from the gid because every gid, 0 included, is a possible choice, so no value of
    // socket_group could stand for "not set".
    s->socket_group_set = true;
    return true;
}

/* The list is read here, user and group names looked up, so that a wrong
 * one is a setting that cannot be read, as every other. */
bool set_allow(DaemonSettings *s, const char *value, std::string *why)
{
    if (!trv_rpc_allow_parse(value, why))
        return false;
    s->allow = value;
    return true;
}

bool set_log(DaemonSettings *s, const char *value, std::string *why)
{
    if (strcmp(value, "debug") == 0)
        s->log_level = TRV_RPC_LOG_DEBUG;
    else if (strcmp(value, "info") == 0)
        s->log_level = TRV_RPC_LOG_INFO;
    else if (strcmp(value, "warning") == 0)
        s->log_level = TRV_RPC_LOG_WARNING;
    else {
        *why = "not debug, info or warning: " + std::string(value);
        return false;
    }
    return true;
}

bool set_log_time(DaemonSettings *s, const char *value, std::string *why)
{
    // "1" and "0" are taken besides the words; a bare option arrives here as "yes", from the row's
    // `bare`.
    if (strcmp(value, "yes") == 0 || strcmp(value, "1") == 0)
        s->log_time = true;
    else if (strcmp(value, "no") == 0 || strcmp(value, "0") == 0)
        s->log_time = false;
    else {
        *why = "neither yes nor no: " + std::string(value);
        return false;
    }
    return true;
}

/* The URIs are checked here, so that a wrong one is a wrong command line,
 * and parsed again where the slots are chosen. */
bool set_token(DaemonSettings *s, const char *value, std::string *why)
{
    if (!trv_rpc_slots_check(value, why))
        return false;
    s->token = value;
    return true;
}

bool set_health(DaemonSettings *s, const char *value, std::string *why)
{
    // An empty value passes even in a build without the HTTP library and leaves the field empty,
    // as by default. So "--health=" on the command line can switch off an address that the
    // environment or the settings file gives.
    if (*value && !daemon_health_available()) {
        *why = "this daemon was built without libmicrohttpd";
        return false;
    }
    if (*value && !daemon_health_check_address(value, why))
        return false;
    s->health = value;
    return true;
}

bool set_settings_file(DaemonSettings *s, const char *value, std::string *)
{
    s->settings_file = value;
    return true;
}

bool set_handshake_fd(DaemonSettings *s, const char *value, std::string *why)
{
    // The descriptor goes into the same field as --worker-fd's, and `handshakes` alone tells the
    // two roles apart. It is set only once the descriptor could be read.
    if (!set_descriptor<&DaemonSettings::worker_fd, kWorker>(s, value, why))
        return false;
    s->handshakes = true;
    return true;
}

// The order of the rows matters. A row's index is its getopt_long code, and the help is cut off by
// position, so the rows for operators come first and the internal ones last. A new setting for
// operators goes before --worker-fd. Its default must be one that its own setter accepts, since
// every default goes through the setter at each parse and a refusal is an assertion failure.
const Setting settings[] = {
    {"--socket", "PKCS11_DAEMON_SOCKET", "ADDRESS", "tcp://127.0.0.1", "(a port the system chooses)",
     "where to listen: tcp://HOST[:PORT] (plain TCP; HOST a numeric IPv4 address or an IPv6 address in "
     "brackets, [::1]; PORT up to 65535, none or 0 for one the system chooses), tls://HOST[:PORT] (TLS 1.3 "
     "with client certificates; HOST may also be a host name), or a directory that gets the Unix-domain "
     "socket socket.pkcs11",
     set_socket},
    {"--tls-cert", "PKCS11_DAEMON_TLS_CERT", "FILE", nullptr, "none (needed for tls://)",
     "tls://: the daemon's certificate, PEM, followed by any intermediate CA certificates",
     set_file<&DaemonSettings::tls_cert>},
    {"--tls-key", "PKCS11_DAEMON_TLS_KEY", "FILE", nullptr, "the certificate file",
     "tls://: the daemon's private key, unencrypted PEM; one that other users may read gets a warning "
     "at start-up",
     set_file<&DaemonSettings::tls_key>},
    {"--tls-ca", "PKCS11_DAEMON_TLS_CA", "FILE", nullptr, "none (needed for tls://)",
     "tls://: the CA certificates, PEM, that a client's certificate must chain to; every client must "
     "present one",
     set_file<&DaemonSettings::tls_ca>},
    {"--module-args", "PKCS11_DAEMON_MODULE_ARGS", "STRING", nullptr, "none (a null pReserved)",
     "a string the module is given at C_Initialize, NUL-terminated, as the pReserved of its "
     "CK_C_INITIALIZE_ARGS, for a module that takes its configuration there; NSS's softoken needs "
     "configdir='sql:DIR' certPrefix='' keyPrefix='' secmod='secmod.db' flags=; never logged; ps shows "
     "a command line to every user, so a string with a password belongs in the environment variable or "
     "the settings file",
     set_module_args},
    {"--isolation", "PKCS11_DAEMON_ISOLATION", "MODE", "application", nullptr,
     "application: each application (peer and application id) gets a worker process with a module "
     "instance of its own; shared: one module instance serves every connection",
     set_isolation},
    {"--max-applications", "PKCS11_DAEMON_MAX_APPLICATIONS", "N", "256", nullptr,
     "the most applications, and so worker processes, served at once",
     count<&DaemonSettings::max_applications>},
    {"--max-connections", "PKCS11_DAEMON_MAX_CONNECTIONS", "N", "256", nullptr,
     "the most connections one application may hold at once",
     count<&DaemonSettings::max_connections>},
    {"--max-applications-per-peer", "PKCS11_DAEMON_MAX_APPLICATIONS_PER_PEER", "N", "64", nullptr,
     "the most applications one peer (a uid on a Unix-domain socket, an address on TCP) may have served "
     "at once",
     count<&DaemonSettings::max_applications_per_peer>},
    {"--max-new-applications-per-peer", "PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER", "N", "40", nullptr,
     "the most new applications one peer may start a second, on average, and twice as many at once after "
     "two quiet seconds; each costs a worker's start, so a peer beyond it has up to a second's worth of new "
     "applications wait their turn and the rest refused, while every other is served; 0 for no bound",
     set_number<&DaemonSettings::max_new_applications_per_peer, 0, 1u << 20, Unit::plain>},
    {"--max-pending", "PKCS11_DAEMON_MAX_PENDING", "N", "1024", nullptr,
     "the most connections at once that have not sent their application id yet; one more is closed",
     count<&DaemonSettings::max_pending>},
    {"--max-pending-per-peer", "PKCS11_DAEMON_MAX_PENDING_PER_PEER", "N", "256", nullptr,
     "the most connections of one peer at once that have not sent their application id yet",
     count<&DaemonSettings::max_pending_per_peer>},
    {"--max-request", "PKCS11_DAEMON_MAX_REQUEST", "BYTES", "268435456", nullptr,
     "the most memory one request may make the daemon commit (its frame and the output buffers it "
     "asks for); a larger request gets CKR_DEVICE_MEMORY",
     bytes<&DaemonSettings::max_request>},
    {"--max-worker-memory", "PKCS11_DAEMON_MAX_WORKER_MEMORY", "BYTES", "1073741824", nullptr,
     "the most memory the requests of one worker process (of the one process in shared mode) may "
     "hold together; a request beyond it gets CKR_DEVICE_MEMORY; 0 for no bound",
     bytes_or_zero<&DaemonSettings::max_worker_memory>},
    {"--max-memory", "PKCS11_DAEMON_MAX_MEMORY", "BYTES", "4294967296", nullptr,
     "the most memory the requests of all the workers may hold together; a request beyond it gets "
     "CKR_DEVICE_MEMORY; 0 for no bound",
     bytes_or_zero<&DaemonSettings::max_memory>},
    {"--write-timeout", "PKCS11_DAEMON_WRITE_TIMEOUT", "SECONDS", "30", nullptr,
     "how long a response may wait for its client to read any of it before the connection is "
     "dropped, and the response's memory with it; 0 for no bound",
     seconds<&DaemonSettings::write_timeout, 0, 86400>},
    {"--idle-timeout", "PKCS11_DAEMON_IDLE_TIMEOUT", "SECONDS", "3600", nullptr,
     "how long a connection may wait for its next request before it is closed, 0 for ever; a call in "
     "progress, such as a blocking C_WaitForSlotEvent, is never idle",
     seconds<&DaemonSettings::idle_timeout, 0, 30 * 24 * 3600>},
    {"--spare-workers", "PKCS11_DAEMON_SPARE_WORKERS", "N", "4", nullptr,
     "0 to 64: the most worker processes kept started with the module loaded and initialised, so that a "
     "new application's first call does not wait for a worker to start; applications that come one right "
     "after another each take one, and a spare that is replaced needs the time of a worker's start and of "
     "the module's C_Initialize, so N spares starting side by side keep up with N applications a module "
     "start; the pool starts full, shrinks to one after 5 s without a new application and grows again "
     "with their rate; each spare costs a process with the module initialised (some 5 MB with SoftHSM2), "
     "which an idle daemon gives back",
     set_number<&DaemonSettings::spare_workers, 0, 64, Unit::plain>},
    {"--first-request-timeout", "PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "SECONDS", "10", nullptr,
     "how long a new connection has to send its application id and its first complete request "
     "before it is closed",
     seconds<&DaemonSettings::first_request_timeout, 1, 3600>},
    {"--spin", "PKCS11_DAEMON_SPIN", "MICROSECONDS", Decimal<TRV_SPIN_DEFAULT_US>::text.c, nullptr,
     "after an answer, how long at most a connection's thread tries to read the next request without "
     "blocking before it sleeps, 0 to 10000: about as long as its requests have been taking to come, "
     "not at all while they take longer; a spin that has to block after all stops the connection's "
     "spinning for a while (8 waits, doubling up to 1024); only while a CPU has been idle, never on a "
     "single CPU; 0 turns spinning off",
     set_spin},
    {"--socket-mode", "PKCS11_DAEMON_SOCKET_MODE", "MODE", "0600", nullptr,
     "the octal file mode of the Unix-domain socket, whatever the umask",
     set_socket_mode},
    {"--socket-group", "PKCS11_DAEMON_SOCKET_GROUP", "GROUP", nullptr, "the daemon's group",
     "the group, a name or a gid, of the Unix-domain socket file",
     set_socket_group},
    {"--allow", "PKCS11_DAEMON_ALLOW", "LIST", nullptr, "everyone the socket file's mode admits",
     "who may connect to the Unix-domain socket: comma-separated uid:N, user:NAME, gid:N and "
     "group:NAME, checked against the peer's credentials",
     set_allow},
    {"--log", "PKCS11_DAEMON_LOG", "LEVEL", "debug", nullptr,
     "debug: every line, the trace of every call included; info: no trace; warning: warnings only",
     set_log},
    {"--log-time", "PKCS11_DAEMON_LOG_TIME", "yes|no", "no", nullptr,
     "begin each log line with its time in ISO 8601 (UTC); never when standard output is the "
     "systemd journal, which adds its own; a bare --log-time means yes",
     set_log_time, "yes"},
    {"--token", "PKCS11_DAEMON_TOKEN", "URIS", nullptr, "every slot",
     "serve only the slots whose token matches one of these PKCS #11 URIs (RFC 7512, separated by "
     "blanks), e.g. pkcs11:token=demo; other slot ids get CKR_SLOT_ID_INVALID",
     set_token},
    {"--health", "PKCS11_DAEMON_HEALTH", "ADDRESS", nullptr, "none",
     "tcp://HOST:PORT (HOST numeric) where HTTP is served for load balancers and monitoring: GET /healthz "
     "(200 while a new application can be served, 503 and the reason otherwise), /readyz (the same, and 503 "
     "once a stop has begun), /drainz (200 when /readyz is, else 404 while it listens: HAProxy's "
     "disable-on-404 drains it) and /metrics (Prometheus text)",
     set_health},
    {"--drain-timeout", "PKCS11_DAEMON_DRAIN_TIMEOUT", "SECONDS", "0", nullptr,
     "how long a stop (SIGTERM, SIGINT) keeps serving the applications it has, /readyz answering 503 and "
     "/drainz 404, before it takes them down (application isolation); it ends sooner once they have all gone, "
     "and at once on a second signal",
     seconds<&DaemonSettings::drain_timeout, 0, 3600>},
    {"--settings-file", "PKCS11_DAEMON_SETTINGS_FILE", "FILE", nullptr, "none",
     "a file of NAME=VALUE lines, NAME one of the environment variables here (the form of "
     "/etc/default/trv-rpc and of systemd's EnvironmentFile=: # comments, values in quotes or not; other "
     "names are left alone), read at start-up and again at SIGHUP; its values count where no option "
     "sets one, before the environment's",
     set_settings_file},
    /* The main process starts its workers, and its handshake process, with
     * these; not for operators. */
    {"--worker-fd", nullptr, nullptr, nullptr, nullptr, nullptr, set_descriptor<&DaemonSettings::worker_fd, kWorker>},
    {"--handshake-fd", nullptr, nullptr, nullptr, nullptr, nullptr, set_handshake_fd},
    {"--memory-ledger-fd", nullptr, nullptr, nullptr, nullptr, nullptr, set_descriptor<&DaemonSettings::ledger_fd, kLedger>},
    {"--token-lock-fd", nullptr, nullptr, nullptr, nullptr, nullptr, set_descriptor<&DaemonSettings::token_lock_fd, kTokenLock>},
};

// The 4 is the number of internal rows at the table's end; it has to change with them, or the help
// would show an internal row or lose a public one.
const size_t shown_settings = sizeof(settings) / sizeof(settings[0]) - 4;
const size_t all_settings = sizeof(settings) / sizeof(settings[0]);

/* getopt_long's value for the setting of row `i`, beyond every short
 * option's character. */
constexpr int kRowBase = 256;
// Character codes, all below kRowBase, so they never meet a row's code; they are also the letters
// in the short option string given to getopt_long.
enum { kHelp = 'h', kVersion = 'V' };

/* The long options, built from the settings table: a row with a bare
 * meaning takes its value only after "=", as getopt_long's optional
 * arguments do; every other row takes it after "=" or as the next
 * argument. */
struct LongOptions {
    // Three entries more than the table has rows: help, version, and the all-zero one by which
    // getopt_long finds the end.
    struct option list[all_settings + 3];
    LongOptions()
    {
        // The "+ 2" skips the leading "--", which getopt_long wants left out of a name. With a
        // null flag pointer it returns the last member, so the first row comes back as 256, the
        // second as 257, and subtracting kRowBase gives the row again.
        for (size_t i = 0; i < all_settings; ++i)
            list[i] = {settings[i].option + 2, settings[i].bare ? optional_argument : required_argument,
                       nullptr, kRowBase + (int)i};
        list[all_settings] = {"help", no_argument, nullptr, kHelp};
        list[all_settings + 1] = {"version", no_argument, nullptr, kVersion};
        list[all_settings + 2] = {nullptr, 0, nullptr, 0};
    }
};

// One option as it stood on the command line. Nothing is owned: `setting` points into the static
// table and `value` into argv or at the row's `bare` text, so argv has to stay unchanged while the
// parse runs.
struct GivenOption {
    const Setting *setting;
    const char *value;
};

/* The text between the first and the last character that is not blank. */
std::string trimmed(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

/* Reads a settings file's NAME=VALUE lines into `values`; false with the
 * reason. */
bool read_settings_file(const std::string &path, std::map<std::string, std::string> *values, std::string *why)
{
    // The "e" opens the file close-on-exec, so that a program started meanwhile does not inherit
    // it.
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    char *line = nullptr;
    size_t size = 0;
    unsigned number = 0;
    bool ok = true;
    // getline reuses and enlarges the one buffer, which is why it is freed once, after the loop,
    // on success and failure alike. Names that the table does not know are stored too and simply
    // never looked up; a name that appears twice keeps its last value.
    while (ok && getline(&line, &size, f) >= 0) {
        ++number;
        std::string text = trimmed(line);
        // The newline is not among the blanks that `trimmed` removes, so the first pass cleans
        // only the front of a line that has one. Once it is off, a second pass takes the blanks
        // before it, including the carriage return of a file with CRLF line ends.
        if (!text.empty() && text.back() == '\n')
            text = trimmed(text.substr(0, text.size() - 1));
        if (text.empty() || text[0] == '#')
            continue;
        // The first "=" divides the line, so a value may contain more of them: in A=b=c the name
        // is A and the value b=c. A line that begins with "=" has no name and is refused.
        size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = path + ":" + std::to_string(number) + ": not NAME=VALUE";
            ok = false;
            break;
        }
        std::string value = trimmed(text.substr(eq + 1));
        // One matching pair of quotes is taken off, after the blanks outside it have gone, so
        // blanks inside it survive. Nothing within is unescaped. The length check keeps a lone
        // quote character from counting as both its own beginning and end.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        (*values)[trimmed(text.substr(0, eq))] = value;
    }
    free(line);
    fclose(f);
    return ok;
}

/* The settings file the command line or the environment names; empty for
 * none. */
std::string settings_file_named(const std::vector<GivenOption> &given)
{
    // Needed ahead of the other settings, since the file has to be read before its values can be
    // applied. An option beats the environment and the last option beats earlier ones; an empty
    // "--settings-file=" thus cancels a file that the environment names.
    std::string named;
    const char *env = getenv("PKCS11_DAEMON_SETTINGS_FILE");
    if (env)
        named = env;
    for (const GivenOption &g : given)
        if (g.setting->set == set_settings_file)
            named = g.value;
    return named;
}

/* What getopt_long refused, said as the operator wrote it. */
std::string refused(int code, int argc, char **argv)
{
    // Relies on being called straight after the getopt_long call that failed: for a long option,
    // optind has then just moved past the argument at fault.
    const char *arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    // Here optopt holds the code of a row that was recognised. Every row accepts a value, so the
    // only thing that can be wrong is that it is missing: "--log" as the last argument gives
    // "--log needs a value (--log=LEVEL)".
    if (optopt >= kRowBase && (size_t)(optopt - kRowBase) < all_settings) {
        const Setting &row = settings[optopt - kRowBase];
        return std::string(row.option) + " needs a value (" + row.option + "=" + row.value + ")";
    }
    // The long options that are not rows are help and version. Given a value, as in "--help=x",
    // they leave their letter in optopt, so the letter alone would not tell them from an unknown
    // short option; the "--" of the argument does.
    if (code == ':' || (optopt && strncmp(arg, "--", 2) == 0))
        return "option takes no value: " + std::string(arg);
    if (optopt)
        return "unknown option: -" + std::string(1, (char)optopt);
    // A long name that getopt_long cannot match leaves optopt at 0, so the whole argument is
    // shown.
    return "unknown option: " + std::string(arg);
}

} // namespace


const DaemonSettingHelp *daemon_settings_help(size_t *count)
{
    // The array belongs to this function and is filled anew at each call: the caller must not free
    // it, and two threads must not call this at the same time.
    static DaemonSettingHelp shown[shown_settings];
    for (size_t i = 0; i < shown_settings; ++i) {
        const Setting &row = settings[i];
        std::string fallback = row.fallback ? row.fallback : "";
        if (row.fallback_note)
            fallback += (fallback.empty() ? "" : " ") + std::string(row.fallback_note);
        shown[i] = {row.option, row.env, row.value, fallback, row.help};
    }
    *count = shown_settings;
    return shown;
}

int daemon_settings_parse(int argc, char **argv, DaemonSettings *out, std::string *why)
{
    why->clear();
    static const LongOptions long_options;
    /* "+": options end at the first operand, the module, and at "--";
     * ":": a missing value is told apart from an unknown option.
     * getopt_long says nothing itself, so that every refusal reads the
     * same. */
    opterr = 0;
    // 0 rather than 1 makes glibc's getopt_long drop what it remembers of an earlier scan, so that
    // this function can be called more than once in a process.
    optind = 0;
    // The options wait here until the defaults and the other sources have been applied, since they
    // must overwrite those. The loop below goes on after a refusal, so that a later --help is
    // still seen, and `wrong` keeps the first refusal only.
    std::vector<GivenOption> given;
    std::string wrong;
    bool help = false, version = false;
    for (;;) {
        int code = getopt_long(argc, argv, "+:hV", long_options.list, nullptr);
        if (code == -1)
            break;
        if (code == kHelp)
            help = true;
        else if (code == kVersion)
            version = true;
        else if (code >= kRowBase)
            given.push_back({&settings[code - kRowBase], optarg ? optarg : settings[code - kRowBase].bare});
        else if (wrong.empty())
            wrong = refused(code, argc, argv);
    }
    /* --help and --version are answered whatever else is wrong, before any
     * setting is read. */
    if (help)
        return DAEMON_SETTINGS_HELP;
    if (version)
        return DAEMON_SETTINGS_VERSION;
    if (!wrong.empty()) {
        *why = wrong;
        return DAEMON_SETTINGS_WRONG;
    }
    /* Every default, from the table, before what the operator set. */
    for (const Setting &s : settings) {
        // A row without a default leaves its field as the caller passed it, and `options` is only
        // added to, so `out` has to come in freshly made; one used for an earlier parse would
        // carry old values over.
        bool read = !s.fallback || s.set(out, s.fallback, why);
        TRV_ASSERT_TEXT(read, "the settings table has a default that its own row refuses");
    }
    std::map<std::string, std::string> from_file;
    std::string file = settings_file_named(given);
    if (!file.empty() && !read_settings_file(file, &from_file, why)) {
        *why = "PKCS11_DAEMON_SETTINGS_FILE: " + *why;
        return DAEMON_SETTINGS_WRONG;
    }
    /* The settings file's value, else the environment's, counts only where
     * no option overrides it, so that a wrong value can be mended on the
     * command line. */
    for (const Setting &s : settings) {
        // Rows are compared by address, which works because each given option points into this
        // same table. An overridden row is skipped altogether, so its value in the file or the
        // environment is not even checked.
        bool overridden = false;
        for (const GivenOption &g : given)
            overridden |= g.setting == &s;
        if (!s.env || overridden)
            continue;
        // A settings file cannot name another one: for that row the file's entry is passed over
        // and only the environment is asked.
        auto in_file = s.set == set_settings_file ? from_file.end() : from_file.find(s.env);
        // A name that the file contains hides the environment's value even when the file's is
        // empty. With an empty PKCS11_DAEMON_TLS_CA in the file the parse fails, and the reason
        // names the file, the variable and "an empty file name".
        const char *value = in_file != from_file.end() ? in_file->second.c_str() : getenv(s.env);
        if (value && !s.set(out, value, why)) {
            *why = (in_file != from_file.end() ? file + ": " : std::string()) + s.env + ": " + *why;
            return DAEMON_SETTINGS_WRONG;
        }
        /* A worker reads no settings file: it gets the file's values as
         * options, so that it serves with what the main process read (the
         * module's string in its environment, see module_args). */
        if (in_file != from_file.end() && s.set != set_module_args)
            out->options.push_back(std::string(s.option) + "=" + in_file->second);
    }
    // Taken in command-line order, so the last of several wins, yet a wrong earlier one is still
    // refused. Each is passed on in `options` after the file's values, so a worker that reads them
    // in turn ends at the same result: "--log=info --log=debug" gives debug in both processes. The
    // internal descriptor options have no environment name and are therefore not passed on.
    for (const GivenOption &g : given) {
        if (!g.setting->set(out, g.value, why)) {
            *why = std::string(g.setting->option) + ": " + *why;
            return DAEMON_SETTINGS_WRONG;
        }
        /* A worker gets each option in one form, whichever the operator
         * wrote. */
        if (g.setting->env && g.setting->set != set_settings_file && g.setting->set != set_module_args)
            out->options.push_back(std::string(g.setting->option) + "=" + g.value);
    }
    // Checked only now because the list and the address may come from different sources, say the
    // list from the environment and the address from an option. `compare` with a length also works
    // on an address shorter than six characters, which then simply does not match.
    bool over_tcp = out->socket.compare(0, 6, "tcp://") == 0 || out->socket.compare(0, 6, "tls://") == 0;
    if (!out->allow.empty() && over_tcp) {
        *why = "PKCS11_DAEMON_ALLOW names local users: it needs a Unix-domain socket, not " + out->socket;
        return DAEMON_SETTINGS_WRONG;
    }
    // Exactly one operand, the module, has to remain: for "daemon --log=info module.so" argc is 3
    // and optind is 2. With none or with several the result is DAEMON_SETTINGS_WRONG, and no
    // reason is written to `why` here.
    if (optind != argc - 1)
        return DAEMON_SETTINGS_WRONG;
    out->module = argv[optind];
    return DAEMON_SETTINGS_OK;
}
