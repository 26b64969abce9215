/*
 * Works out from a file's mode and owner who besides root and the daemon could change it, and puts
 * that into one warning. daemon_file_writers gathers the reasons as text, and
 * daemon_settings_file_check logs them when there are some; neither stops the daemon.
 */
#include "settings-trust.h"

#include "trv-log.h"

#include <stdio.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* "uid N (NAME)", or "uid N" where the user has no name. */
std::string user_named(uid_t uid)
{
    std::string text = "uid " + std::to_string(uid);
    struct passwd *pw = getpwuid(uid);
    if (pw && pw->pw_name)
        text += " (" + std::string(pw->pw_name) + ")";
    return text;
}

} // namespace

std::string daemon_file_writers(const std::string &path, uid_t daemon_uid)
{
    /* The file that is read: a link is followed, as reading follows it. */
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    char mode[8];
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100664 prints as "0664".
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    std::string wrong;
    auto add = [&](const std::string &what) { wrong += (wrong.empty() ? "" : ", ") + what; };
    if (st.st_mode & S_IWGRP)
        add("it is writable by its group, gid " + std::to_string(st.st_gid) + " (mode " + mode + ")");
    if (st.st_mode & S_IWOTH)
        add("it is writable by every user (mode " + std::string(mode) + ")");
    if (st.st_uid != 0 && st.st_uid != daemon_uid)
        add("it belongs to " + user_named(st.st_uid) + ", neither root nor the daemon's " + user_named(daemon_uid));
    return wrong;
}

void daemon_settings_file_check(const std::string &path, const char *when)
{
    if (path.empty())
        return;
    // The effective uid counts, since it is the one the daemon's file accesses are checked with.
    std::string wrong = daemon_file_writers(path, geteuid());
    if (!wrong.empty())
        trv_rpc_warn("%sthe settings file %s can be changed by others than its owner and root: %s; whoever "
                     "writes it chooses the module and who is admitted (chmod go-w, chown root it)",
                     when, path.c_str(), wrong.c_str());
}
