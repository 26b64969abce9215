/*
 * Fills a DaemonSettings from the environment and then from the command line, driven by one table
 * that ties an option and an environment variable to a setter. A setter either stores the value
 * and returns true, or puts a reason in `why` and returns false. The options go through the same
 * setters after the environment, so the last value given is the one that stays. What remains on
 * the command line must be exactly one argument, the module.
 */
#include "daemon-settings.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>

namespace {

using Setter = bool (*)(DaemonSettings *, const char *value, std::string *why);

// The setter gets the same kind of text from either source; daemon_settings_parse puts the name of
// the source in front of the setter's reason.
struct Setting {
    const char *option; /* "--name" takes "--name=VALUE" */
    const char *env;    /* null for settings that only an option sets */
    Setter set;
};

// Reads a decimal number of at most `max`. `*out` is written only on success, so callers may pass
// an uninitialised variable but must not read it after false.
bool read_unsigned(const char *value, uint64_t max, uint64_t *out)
{
    // strtoull accepts a sign and would turn "-1" into the largest value instead of failing, and
    // it reads an empty string as 0.
    if (!*value || *value == '-' || *value == '+')
        return false;
    // strtoull reports overflow only through errno and never clears it, so an old value would look
    // like a failure. `end` catches trailing text: "12x" stops at the x and is refused.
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
    // The text is read as octal with or without a leading 0, so "660" and "0660" both give 0660.
    // "680" stops at the 8 and is refused, and the upper limit keeps out the set-id and sticky
    // bits.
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
    // A number is tried first, so a group whose name is all digits is taken as an id. The limit
    // leaves out UINT32_MAX, which as a gid_t is the -1 that chown reads as "leave the group
    // alone".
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
    // A flag of its own is needed because 0 is a valid group id and cannot stand for "not set".
    s->socket_group_set = true;
    return true;
}

bool set_allow(DaemonSettings *s, const char *value, std::string *)
{
    s->allow = value;
    return true;
}

bool set_worker_fd(DaemonSettings *s, const char *value, std::string *why)
{
    uint64_t fd;
    // The limit of 2^30 keeps the value within int for the cast below.
    if (!read_unsigned(value, 1u << 30, &fd)) {
        *why = "bad worker descriptor";
        return false;
    }
    s->worker_fd = (int)fd;
    return true;
}

// Both loops of daemon_settings_parse walk this table, so a new setting needs a setter and a row
// here.
const Setting settings[] = {
    {"--socket", "PKCS11_DAEMON_SOCKET", set_socket},
    {"--isolation", "PKCS11_DAEMON_ISOLATION", set_isolation},
    {"--max-applications", "PKCS11_DAEMON_MAX_APPLICATIONS", set_max_applications},
    {"--max-connections", "PKCS11_DAEMON_MAX_CONNECTIONS", set_max_connections},
    {"--max-request", "PKCS11_DAEMON_MAX_REQUEST", set_max_request},
    {"--spare-workers", "PKCS11_DAEMON_SPARE_WORKERS", set_spare_workers},
    {"--first-request-timeout", "PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", set_first_request_timeout},
    {"--socket-mode", "PKCS11_DAEMON_SOCKET_MODE", set_socket_mode},
    {"--socket-group", "PKCS11_DAEMON_SOCKET_GROUP", set_socket_group},
    {"--allow", "PKCS11_DAEMON_ALLOW", set_allow},
    /* The main process starts its workers with this; not for operators. */
    {"--worker-fd", nullptr, set_worker_fd},
};

} // namespace

int daemon_settings_parse(int argc, char **argv, DaemonSettings *out, std::string *why)
{
    why->clear();
    // A variable that is set but empty still reaches its setter, so an empty count is an error,
    // not a way to ask for the default. A bad variable ends the parse even if an option would have
    // replaced its value.
    for (const Setting &s : settings) {
        const char *value = s.env ? getenv(s.env) : nullptr;
        if (value && !s.set(out, value, why)) {
            *why = std::string(s.env) + ": " + *why;
            return 2;
        }
    }
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Options must come before the module: after the first positional argument everything
        // counts as positional. "mod.so --allow=x" therefore counts two and fails at the end. An
        // argument with a single dash is positional too.
        if (strncmp(arg, "--", 2) != 0 || positional > 0) {
            if (positional++ == 0)
                out->module = arg;
            continue;
        }
        // The first '=' ends the name, so "--allow=a=b" has a name of 7 characters and the value
        // "a=b".
        const char *eq = strchr(arg, '=');
        size_t name_len = eq ? (size_t)(eq - arg) : strlen(arg);
        const Setting *found = nullptr;
        // The lengths must match as well as the text; otherwise "--socket" would also match
        // "--socket-mode".
        for (const Setting &s : settings)
            if (strlen(s.option) == name_len && strncmp(s.option, arg, name_len) == 0)
                found = &s;
        if (!found) {
            *why = "unknown option: " + std::string(arg);
            return 2;
        }
        if (!eq) {
            *why = std::string(found->option) + " needs a value (" + found->option + "=...)";
            return 2;
        }
        if (!found->set(out, eq + 1, why)) {
            *why = std::string(found->option) + ": " + *why;
            return 2;
        }
    }
    // No module, or more than one positional argument. `why` is still empty here, which marks a
    // plain usage error.
    if (positional != 1)
        return 2;
    return 0;
}
