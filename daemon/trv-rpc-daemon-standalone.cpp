/*
 * trv-rpc-daemon-standalone: makes one PKCS #11 module usable by other
 * processes over a TCP or Unix-domain socket.
 *
 *   trv-rpc-daemon-standalone <pkcs11-module>
 *
 * The address comes from PKCS11_DAEMON_SOCKET ("tcp://a.b.c.d[:port]" or a
 * directory for "socket.pkcs11"; default tcp://127.0.0.1 on a port the
 * system chooses).  SIGTERM or SIGINT ends the daemon cleanly.
 */
#include "daemon-settings.h"
#include "trv-rpc-dispatch.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

static volatile sig_atomic_t is_running = 1;

static void usage(void)
{
    fprintf(stderr, "usage: trv-rpc-daemon pkcs11-module\n");
    exit(2);
}

static void request_stop(int)
{
    is_running = 0;
}

/*
 * SIGTERM and SIGINT only clear the flag.  They stay blocked except while the
 * main thread waits, so a signal is never lost between the flag test and the
 * wait, and the connection threads (which inherit the mask) never see them.
 */
static void install_stop_signals(sigset_t *wait_mask)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, wait_mask);
    sigdelset(wait_mask, SIGTERM);
    sigdelset(wait_mask, SIGINT);

    struct sigaction sa = {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

/*
 * A module initialised with a null argument may assume that no two threads
 * call it at once, yet every connection thread calls it.  So it is asked to
 * use the operating system's locking; a module that cannot is initialised
 * without and then called by one thread at a time.
 */
static CK_RV initialize_module(CK_FUNCTION_LIST_PTR module)
{
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV ret = module->C_Initialize(&args);
    if (ret == CKR_CANT_LOCK) {
        ret = module->C_Initialize(nullptr);
        if (ret == CKR_OK)
            trv_module_serialized = true;
    }
    return ret;
}

int main(int argc, char **argv)
{
    DaemonSettings settings;
    std::string why;
    if (daemon_settings_parse(argc, argv, &settings, &why) != 0) {
        if (!why.empty())
            fprintf(stderr, "%s\n", why.c_str());
        usage();
    }
    const char *path = settings.module.c_str();
    trv_rpc_log_init();

    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "couldn't open library: %s: %s\n", path, dlerror());
        exit(1);
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get_function_list) {
        fprintf(stderr, "couldn't find C_GetFunctionList in library: %s: %s\n", path, dlerror());
        exit(1);
    }
    CK_FUNCTION_LIST_PTR module = nullptr;
    CK_RV ret = get_function_list(&module);
    if (ret != CKR_OK || !module) {
        fprintf(stderr, "couldn't get function list from C_GetFunctionListin libary: %s: 0x%08x\n", path,
                (unsigned)ret);
        exit(1);
    }
    ret = initialize_module(module);
    if (ret != CKR_OK) {
        fprintf(stderr, "couldn't initialize module: %s: 0x%08x\n", path, (unsigned)ret);
        exit(1);
    }

    const char *address = settings.socket.c_str();

    sigset_t wait_mask;
    install_stop_signals(&wait_mask);
    int listener = trv_rpc_layer_initialize(address, module);
    if (listener == -1)
        exit(1);

    /* The wait wakes at least every 200 ms to write out the debug lines the
     * connection threads have gathered. */
    const struct timespec flush_interval = {0, TRV_RPC_LOG_FLUSH_MS * 1000000L};
    is_running = 1;
    while (is_running) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        int n = pselect(listener + 1, &readable, nullptr, nullptr, &flush_interval, &wait_mask);
        trv_rpc_log_flush();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "error watching socket: %s\n", strerror(errno));
            exit(1);
        }
        if (FD_ISSET(listener, &readable))
            trv_rpc_layer_accept();
    }

    trv_rpc_layer_uninitialize();
    ret = module->C_Finalize(nullptr);
    if (ret != CKR_OK)
        fprintf(stderr, "couldn't finalize module: %s: 0x%08x\n", path, (unsigned)ret);
    dlclose(handle);
    trv_rpc_log_flush();
    return 0;
}
