/*
 * Keeps a copy of the process's arguments and, on reload, parses them into a scratch settings
 * record, from which only the log level and allow-list reach the live one. daemon_reload_remember
 * must run first, or the parse sees no arguments.
 */
#include "reload.h"

#include "peer.h"
#include "settings-trust.h"
#include "trv-rpc.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> command_line;

} // namespace

const char *daemon_log_level_name(int level)
{
    // Levels between or outside the named ones still get a name: above debug is "debug", anything
    // else but info is "warning".
    return level >= TRV_RPC_LOG_DEBUG ? "debug" : level == TRV_RPC_LOG_INFO ? "info" : "warning";
}

void daemon_reload_remember(int argc, char **argv)
{
    command_line.assign(argv, argv + argc);
}

void daemon_reload(DaemonSettings *current)
{
    std::vector<char *> argv;
    // These point into command_line's own strings, which must stay unchanged while argv is in use.
    for (std::string &arg : command_line)
        argv.push_back(&arg[0]);
    // Ends the array as main's argv ends; the count passed below leaves it out.
    argv.push_back(nullptr);
    DaemonSettings fresh;
    std::string why;
    int rc = daemon_settings_parse((int)command_line.size(), argv.data(), &fresh, &why);
    daemon_settings_file_check(current->settings_file, "SIGHUP: ");
    if (rc != DAEMON_SETTINGS_OK) {
        /* Reading the settings set the allow-list as far as it got. */
        std::string ignored;
        // Parsing the old text again replaces that partial list.
        trv_rpc_allow_parse(current->allow.c_str(), &ignored);
        trv_rpc_warn("SIGHUP: the settings cannot be read, the old ones stay: %s",
                     why.empty() ? "a wrong command line" : why.c_str());
        return;
    }
    // Reached only after a full parse, so a failed reload leaves `current` untouched.
    current->log_level = fresh.log_level;
    current->allow = fresh.allow;
    trv_rpc_log_set_level(fresh.log_level);
    trv_rpc_log("SIGHUP: settings read again: log level %s, allow-list %s", daemon_log_level_name(fresh.log_level),
                fresh.allow.empty() ? "none (the socket file's mode decides)" : fresh.allow.c_str());
}
