/*
 * What the daemon says about its command line: the usage line, --help
 * (every setting of the settings table with its option, its environment
 * variable and its default) and --version.
 */
#include "usage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#ifndef TRV_VERSION
#error "TRV_VERSION is set by the build"
#endif

namespace {

/* The name the program was started by, without its directory. */
std::string program_name(const char *argv0)
{
    // A null or empty argv[0], which a caller of exec may pass, falls back to a fixed name, so
    // strrchr never gets a null pointer.
    const char *name = argv0 && *argv0 ? argv0 : "trv-rpc-daemon-standalone";
    const char *slash = strrchr(name, '/');
    // "/usr/bin/x" gives "x"; a name that ends in a slash has nothing after it and is kept whole.
    return slash && slash[1] ? slash + 1 : name;
}

/* Writes `text` in lines of at most `width` characters, each indented. */
void print_wrapped(FILE *out, const std::string &text, size_t indent, size_t width)
{
    size_t at = 0;
    while (at < text.size()) {
        // The width counts the indent: 6 and 78 leave 72 characters of text. The width must be
        // larger than the indent, or a line would take no text and the loop would not advance.
        size_t end = at + (width - indent);
        if (end >= text.size()) {
            end = text.size();
        } else {
            // The search starts at `end` itself, so a word that exactly fills the line stays on it
            // when a blank follows. With no blank after `at`, as in a word longer than the line,
            // the text is cut at the full width.
            size_t blank = text.rfind(' ', end);
            if (blank != std::string::npos && blank > at)
                end = blank;
        }
        fprintf(out, "%*s%s\n", (int)indent, "", text.substr(at, end - at).c_str());
        at = end;
        // The blanks at the break are dropped, so the next line begins with a word right at its
        // indent.
        while (at < text.size() && text[at] == ' ')
            ++at;
    }
}

void print_usage_line(FILE *out, const std::string &name)
{
    fprintf(out, "usage: %s [OPTIONS] MODULE\n", name.c_str());
}

void print_help(const std::string &name)
{
    print_usage_line(stdout, name);
    printf("\n");
    print_wrapped(stdout,
                  "Serves the PKCS #11 module MODULE (the path of its shared library) to client modules "
                  "(libtrv-rpc-client.so) over a TCP or Unix-domain socket. SIGTERM or SIGINT ends it "
                  "cleanly; SIGHUP reads the settings again and applies the log level and the allow-list; "
                  "SIGUSR1 logs a status line.",
                  0, 78);
    printf("\n");
    print_wrapped(stdout,
                  "Every setting is an option and an environment variable; the option wins. An option's "
                  "value follows it after \"=\" or as the next argument.",
                  0, 78);
    printf("\n");
    size_t count = 0;
    const DaemonSettingHelp *rows = daemon_settings_help(&count);
    for (size_t i = 0; i < count; ++i) {
        const DaemonSettingHelp &r = rows[i];
        printf("  %s=%s, %s\n", r.option, r.value, r.env);
        print_wrapped(stdout, r.help, 6, 78);
        print_wrapped(stdout, std::string("default: ") + r.fallback, 6, 78);
    }
    printf("  -h, --help\n      this text\n");
    printf("  -V, --version\n      the version\n");
    printf("\n");
    print_wrapped(stdout,
                  "Exit status: 0 after SIGTERM or SIGINT; 2 for a wrong command line or a setting that "
                  "cannot be read, as an option or in the environment; 1 for any other failure at start-up "
                  "(the module, the listening address, the TLS files).",
                  0, 78);
    printf("\nSee trv-rpc-daemon-standalone(8).\n");
}

} // namespace

void daemon_read_command_line(int argc, char **argv, DaemonSettings *out)
{
    std::string why;
    std::string name = program_name(argc > 0 ? argv[0] : nullptr);
    switch (daemon_settings_parse(argc, argv, out, &why)) {
    // The only case that returns to the caller; the others end the process, so the caller goes on
    // only with settings that were parsed.
    case DAEMON_SETTINGS_OK:
        return;
    case DAEMON_SETTINGS_HELP:
        print_help(name);
        // Output to a file or pipe may sit in stdio's buffer until here, so a failed write can
        // first show in this flush; the status is then 1.
        exit(fflush(stdout) == 0 ? 0 : 1);
    case DAEMON_SETTINGS_VERSION:
        printf("%s %s\n", name.c_str(), TRV_VERSION);
        exit(fflush(stdout) == 0 ? 0 : 1);
    default:
        if (!why.empty())
            fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
        print_usage_line(stderr, name);
        fprintf(stderr, "The address comes from PKCS11_DAEMON_SOCKET or --socket=ADDRESS; %s --help lists every "
                        "setting.\n",
                name.c_str());
        exit(2);
    }
}
