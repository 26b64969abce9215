#include "settings.h"
#include "slots.h"
#include "trv-rpc.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>

namespace {

using Setter = bool (*)(DaemonSettings *, const char *value, std::string *why);

struct Setting {
    DaemonSettingHelp shown; /* option "--name" takes "--name=VALUE" */
    Setter set;
    /* Given as a bare "--name", the option means "--name=" this. */
    const char *bare = nullptr;
};

bool read_unsigned(const char *value, uint64_t max, uint64_t *out)
{
    if (!*value || *value == '-' || *value == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(value, &end, 10);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

bool read_count(const char *value, unsigned *out, std::string *why)
{
    uint64_t v;
    if (!read_unsigned(value, 1u << 20, &v) || v == 0) {
        *why = "not a whole number from 1 to 1048576: " + std::string(value);
        return false;
    }
    *out = (unsigned)v;
    return true;
}

bool set_socket(DaemonSettings *s, const char *value, std::string *)
{
    s->socket = value;
    return true;
}

/* A setting that names a file. */
template <std::string DaemonSettings::*field> bool set_file(DaemonSettings *s, const char *value, std::string *why)
{
    if (!*value) {
        *why = "an empty file name";
        return false;
    }
    s->*field = value;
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

bool set_max_applications(DaemonSettings *s, const char *value, std::string *why)
{
    return read_count(value, &s->max_applications, why);
}

bool set_max_connections(DaemonSettings *s, const char *value, std::string *why)
{
    return read_count(value, &s->max_connections, why);
}

bool set_spare_workers(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t v;
    if (!read_unsigned(value, 1, &v)) {
        *why = "neither 0 nor 1: " + std::string(value);
        return false;
    }
    s->spare_workers = (unsigned)v;
    return true;
}

bool set_first_request_timeout(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t v;
    if (!read_unsigned(value, 3600, &v) || v == 0) {
        *why = "not a number of seconds from 1 to 3600: " + std::string(value);
        return false;
    }
    s->first_request_timeout = (unsigned)v;
    return true;
}

bool set_max_request(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t v;
    /* At least what a frame of the largest small call needs; at most what
     * a 64-bit size can add up without wrapping. */
    if (!read_unsigned(value, UINT64_MAX >> 2, &v) || v < 4096) {
        *why = "not a byte count of at least 4096: " + std::string(value);
        return false;
    }
    s->max_request = v;
    return true;
}

bool set_socket_mode(DaemonSettings *s, const char *value, std::string *why)
{
    errno = 0;
    char *end = nullptr;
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
    s->socket_group_set = true;
    return true;
}

bool set_allow(DaemonSettings *s, const char *value, std::string *)
{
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

bool set_worker_fd(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t fd;
    if (!read_unsigned(value, 1u << 30, &fd)) {
        *why = "bad worker descriptor";
        return false;
    }
    s->worker_fd = (int)fd;
    return true;
}

const Setting settings[] = {
    {{"--socket", "PKCS11_DAEMON_SOCKET", "ADDRESS", "tcp://127.0.0.1 (a port the system chooses)",
      "where to listen: tcp://HOST[:PORT] (plain TCP; HOST a numeric IPv4 address or an IPv6 address in "
      "brackets, [::1]; PORT up to 65535, none or 0 for one the system chooses), tls://HOST[:PORT] (TLS 1.3 "
      "with client certificates; HOST may also be a host name), or a directory that gets the Unix-domain "
      "socket socket.pkcs11"},
     set_socket},
    {{"--tls-cert", "PKCS11_DAEMON_TLS_CERT", "FILE", "none (needed for tls://)",
      "tls://: the daemon's certificate, PEM, followed by any intermediate CA certificates"},
     set_file<&DaemonSettings::tls_cert>},
    {{"--tls-key", "PKCS11_DAEMON_TLS_KEY", "FILE", "the certificate file",
      "tls://: the daemon's private key, unencrypted PEM; one that other users may read gets a warning "
      "at start-up"},
     set_file<&DaemonSettings::tls_key>},
    {{"--tls-ca", "PKCS11_DAEMON_TLS_CA", "FILE", "none (needed for tls://)",
      "tls://: the CA certificates, PEM, that a client's certificate must chain to; every client must "
      "present one"},
     set_file<&DaemonSettings::tls_ca>},
    {{"--isolation", "PKCS11_DAEMON_ISOLATION", "MODE", "application",
      "application: each application (peer and application id) gets a worker process with a module "
      "instance of its own; shared: one module instance serves every connection"},
     set_isolation},
    {{"--max-applications", "PKCS11_DAEMON_MAX_APPLICATIONS", "N", "256",
      "the most applications, and so worker processes, served at once"},
     set_max_applications},
    {{"--max-connections", "PKCS11_DAEMON_MAX_CONNECTIONS", "N", "256",
      "the most connections one application may hold at once"},
     set_max_connections},
    {{"--max-request", "PKCS11_DAEMON_MAX_REQUEST", "BYTES", "268435456",
      "the most memory one request may make the daemon commit (its frame and the output buffers it "
      "asks for); a larger request gets CKR_DEVICE_MEMORY"},
     set_max_request},
    {{"--spare-workers", "PKCS11_DAEMON_SPARE_WORKERS", "N", "1",
      "0 or 1: how many worker processes are kept started with the module initialised, so that a new "
      "application's first call does not wait for the module"},
     set_spare_workers},
    {{"--first-request-timeout", "PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "SECONDS", "10",
      "how long a new connection has to send its application id and its first complete request "
      "before it is closed"},
     set_first_request_timeout},
    {{"--socket-mode", "PKCS11_DAEMON_SOCKET_MODE", "MODE", "0600",
      "the octal file mode of the Unix-domain socket, whatever the umask"},
     set_socket_mode},
    {{"--socket-group", "PKCS11_DAEMON_SOCKET_GROUP", "GROUP", "the daemon's group",
      "the group, a name or a gid, of the Unix-domain socket file"},
     set_socket_group},
    {{"--allow", "PKCS11_DAEMON_ALLOW", "LIST", "everyone the socket file's mode admits",
      "who may connect to the Unix-domain socket: comma-separated uid:N, user:NAME, gid:N and "
      "group:NAME, checked against the peer's credentials"},
     set_allow},
    {{"--log", "PKCS11_DAEMON_LOG", "LEVEL", "debug",
      "debug: every line, the trace of every call included; info: no trace; warning: warnings only"},
     set_log},
    {{"--log-time", "PKCS11_DAEMON_LOG_TIME", "yes|no", "no",
      "begin each log line with its time in ISO 8601 (UTC); never when standard output is the "
      "systemd journal, which adds its own; a bare --log-time means yes"},
     set_log_time, "yes"},
    {{"--token", "PKCS11_DAEMON_TOKEN", "URIS", "every slot",
      "serve only the slots whose token matches one of these PKCS #11 URIs (RFC 7512, separated by "
      "blanks), e.g. pkcs11:token=demo; other slot ids get CKR_SLOT_ID_INVALID"},
     set_token},
    /* The main process starts its workers with this; not for operators. */
    {{"--worker-fd", nullptr, nullptr, nullptr, nullptr}, set_worker_fd},
};

const size_t shown_settings = sizeof(settings) / sizeof(settings[0]) - 1;

bool asks_for(int argc, char **argv, const char *a, const char *b)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (strcmp(argv[i], a) == 0 || (b && strcmp(argv[i], b) == 0))
            return true;
    return false;
}

const Setting *find_option(const char *arg, size_t name_len)
{
    for (const Setting &s : settings)
        if (strlen(s.shown.option) == name_len && strncmp(s.shown.option, arg, name_len) == 0)
            return &s;
    return nullptr;
}

/* Whether the options before the module set `s`. */
bool given_as_option(int argc, char **argv, const Setting &s)
{
    size_t n = strlen(s.shown.option);
    for (int i = 1; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; ++i)
        if (strncmp(argv[i], s.shown.option, n) == 0 && (argv[i][n] == '=' || argv[i][n] == '\0'))
            return true;
    return false;
}

/* Applies one "--name[=VALUE]" of the command line. */
int apply_option(const char *arg, DaemonSettings *out, std::string *why)
{
    const char *eq = strchr(arg, '=');
    size_t name_len = eq ? (size_t)(eq - arg) : strlen(arg);
    const Setting *found = find_option(arg, name_len);
    if (!found) {
        *why = "unknown option: " + std::string(arg);
        return DAEMON_SETTINGS_WRONG;
    }
    const char *value = eq ? eq + 1 : found->bare;
    if (!value) {
        *why = std::string(found->shown.option) + " needs a value (" + found->shown.option + "=" +
               found->shown.value + ")";
        return DAEMON_SETTINGS_WRONG;
    }
    if (!found->set(out, value, why)) {
        *why = std::string(found->shown.option) + ": " + *why;
        return DAEMON_SETTINGS_WRONG;
    }
    if (found->shown.env)
        out->options.push_back(arg);
    return DAEMON_SETTINGS_OK;
}

} // namespace

const DaemonSettingHelp *daemon_settings_help(size_t *count)
{
    static DaemonSettingHelp shown[shown_settings];
    for (size_t i = 0; i < shown_settings; ++i)
        shown[i] = settings[i].shown;
    *count = shown_settings;
    return shown;
}

int daemon_settings_parse(int argc, char **argv, DaemonSettings *out, std::string *why)
{
    why->clear();
    if (asks_for(argc, argv, "--help", "-h"))
        return DAEMON_SETTINGS_HELP;
    if (asks_for(argc, argv, "--version", nullptr))
        return DAEMON_SETTINGS_VERSION;
    /* An environment variable counts only where no option overrides it,
     * so that a wrong value in the environment can be mended on the
     * command line. */
    for (const Setting &s : settings) {
        const char *value = s.shown.env ? getenv(s.shown.env) : nullptr;
        if (value && !given_as_option(argc, argv, s) && !s.set(out, value, why)) {
            *why = std::string(s.shown.env) + ": " + *why;
            return DAEMON_SETTINGS_WRONG;
        }
    }
    int positional = 0;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!options_end && positional == 0 && strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        /* Options come before the module; "-" alone and whatever follows
         * "--" or the module are operands. */
        if (options_end || positional > 0 || arg[0] != '-' || arg[1] == '\0') {
            if (positional++ == 0)
                out->module = arg;
            continue;
        }
        if (arg[1] != '-') {
            *why = "unknown option: " + std::string(arg);
            return DAEMON_SETTINGS_WRONG;
        }
        int rc = apply_option(arg, out, why);
        if (rc != DAEMON_SETTINGS_OK)
            return rc;
    }
    return positional == 1 ? DAEMON_SETTINGS_OK : DAEMON_SETTINGS_WRONG;
}
