/*
 * Turns the settings into what the daemon serves with: a filtered function list, a connection
 * policy and a listening socket. What systemd passed is fetched once into the file's own
 * variables, which daemon_listen reads later, so the fetch may come long before the listening.
 * daemon_end_serving takes the serving side down again, and its steps depend on their order.
 */
#include "serving-setup.h"

#include "module.h"
#include "systemd.h"
#include "listener.h"
#include "registry.h"
#include "tls-server.h"
#include "trv-log.h"
#include "slots.h"

#include <stdio.h>

CK_FUNCTION_LIST_PTR daemon_served_functions(CK_FUNCTION_LIST_PTR module, const DaemonSettings &settings)
{
    std::string why;
    CK_FUNCTION_LIST_PTR served = trv_rpc_slots_filter(module, settings.token.c_str(), &why);
    if (!served)
        fprintf(stderr, "PKCS11_DAEMON_TOKEN: %s\n", why.c_str());
    return served;
}

void daemon_warn_unmatched_tokens(const DaemonSettings &settings, long served)
{
    if (served == 0)
        trv_rpc_warn("PKCS11_DAEMON_TOKEN matches no slot of the module: %s; no slot is served until a matching "
                     "token appears",
                     settings.token.c_str());
}

namespace {

/* What socket activation passed, taken once. */
bool activation_taken = false;
int activation_fd = DAEMON_SYSTEMD_NONE;
std::string activation_address, activation_why;

} // namespace

void daemon_take_activation(void)
{
    if (activation_taken)
        return;
    // Set before the fetch, so that a failed one is not repeated: its result and reason stay in
    // the variables until daemon_listen reports them.
    activation_taken = true;
    activation_fd = daemon_systemd_listener(&activation_address, &activation_why);
}

TrvServingPolicy daemon_serving_policy(const DaemonSettings &settings)
{
    TrvServingPolicy policy = {};
    policy.max_request = settings.max_request;
    policy.max_memory = settings.max_worker_memory;
    policy.write_timeout = settings.write_timeout;
    policy.idle_timeout = settings.idle_timeout;
    policy.first_request_timeout = settings.first_request_timeout;
    policy.spin_us = settings.spin_us;
    return policy;
}

int daemon_listen(const DaemonSettings &settings)
{
    const std::string &address = settings.socket;
    daemon_take_activation();
    const std::string &activated = activation_address, &why = activation_why;
    int fd = activation_fd;
    if (fd == DAEMON_SYSTEMD_FAILED) {
        fprintf(stderr, "%s\n", why.c_str());
        return -1;
    }
    if (fd >= 0)
        /* A tls:// setting makes the socket that systemd passed a TLS one:
         * the setting says what the clients speak, wherever the socket
         * comes from. */
        return trv_rpc_listen_on(fd, activated.c_str(), address.compare(0, 6, "tls://") == 0);
    TrvSocketOptions options = {settings.socket_mode, settings.socket_group_set, settings.socket_group};
    return trv_rpc_listen(address.c_str(), options);
}

void daemon_serving()
{
    daemon_systemd_ready(std::string("Listening on: ") + pkcs11_socket_path);
}

bool daemon_end_serving(Module &module)
{
    trv_rpc_layer_shut_down();
    trv_rpc_layer_join_all_but_slot_waits();
    module.finalize();
    // The wait is counted in nanoseconds: 1000 ms become 1000000000. The cast keeps the product in
    // 64 bits, since an int would overflow from 2148 ms on.
    if (!trv_rpc_layer_wait_finished((int64_t)kSlotWaitAfterFinalizeMs * 1000000)) {
        trv_rpc_warn("C_WaitForSlotEvent still blocks in the module %d ms after C_Finalize, which should have ended "
                     "it: this process exits without waiting for it",
                     kSlotWaitAfterFinalizeMs);
        // Leaves before the two calls below, because a thread is still inside the module and the
        // layer's state has to outlast it.
        return false;
    }
    trv_rpc_layer_uninitialize();
    trv_rpc_tls_stop_serving();
    return true;
}
