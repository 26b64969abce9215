#include "fuzz-module.h"

#include "handlers.h"
#include "policy.h"
#include "registry.h"
#include "spin.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#ifndef TRV_FUZZ_TESTMOD
#define TRV_FUZZ_TESTMOD "libtrv-testmod.so"
#endif

namespace trv_fuzz {

namespace {

CK_C_GetFunctionList get_function_list = nullptr;
CK_C_GetInterface get_interface = nullptr;
/* What the handlers call: the module's 3.0 list, its C_GetInfo the 2.40
 * list's, so that the recorded answers of the 2.40 calls stay those of the
 * 2.40 module they were recorded with. */
CK_FUNCTION_LIST_3_0 served;

/* Settings the module knows but the fuzzers never want: files, waits,
 * delays.  A slot event is there at once (no event file). */
const char *const unwanted_settings[] = {
    "TRV_TESTMOD_RECORD",    "TRV_TESTMOD_RECORD_RV", "TRV_TESTMOD_NULL_LIST",  "TRV_TESTMOD_CANT_LOCK",
    "TRV_TESTMOD_EVENT_FILE", "TRV_TESTMOD_DELAY_MS",  "TRV_TESTMOD_DETECT_OVERLAP",
};

/* Per-function settings apply to every carried function except the two the
 * harness itself needs to restart the module. */
std::string for_every_function(const std::string &value)
{
    // For functions A and B, the value "24" gives "A=24,B=24" and an empty value gives "A,B". The
    // loop starts after the id of C_Finalize, so the order of the ids in the table matters.
    std::string list;
    for (int id = TRV_RPC_CALL_C_Finalize + 1; id < TRV_RPC_CALL_MAX; ++id) {
        if (!list.empty())
            list += ',';
        list += trv_rpc_calls[id].name;
        if (!value.empty())
            list += "=" + value;
    }
    return list;
}

const char *forced_code(uint8_t profile)
{
    // Only the low three bits count: profile 0x0d is masked to 5 and gives "0x6". PROFILE_PLAIN
    // and PROFILE_NULL_ENTRIES reach the default, where null means that no code is forced, unlike
    // "0x0", which forces CKR_OK.
    switch (profile & 0x07) {
    case PROFILE_BUFFER_TOO_SMALL:
        return "0x150";
    case PROFILE_ATTRIBUTE_SENSITIVE:
        return "0x11";
    case PROFILE_ATTRIBUTE_TYPE_INVALID:
        return "0x12";
    case PROFILE_FORCED_OK:
        return "0x0";
    case PROFILE_FUNCTION_FAILED:
        return "0x6";
    case PROFILE_SESSION_INVALID:
        return "0xb3";
    default:
        return nullptr;
    }
}

void set_or_clear(const char *name, const std::string *value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

/* The environment the module reads at its next C_GetFunctionList. */
void apply_settings(uint8_t profile)
{
    const char *code = forced_code(profile);
    std::string rv = code ? for_every_function(code) : "";
    set_or_clear("TRV_TESTMOD_RV", code ? &rv : nullptr);

    std::string null_entries = for_every_function("");
    set_or_clear("TRV_TESTMOD_NULL", (profile & 0x07) == PROFILE_NULL_ENTRIES ? &null_entries : nullptr);

    // Profile 0x88 sets 3000 and 0x08 sets 24. With 0x80 alone the string is built but the
    // variable is removed, because bit 7 then selects serialised calls instead.
    std::string outlen = for_every_function((profile & PROFILE_LONG_OUTLEN) ? "3000" : "24");
    set_or_clear("TRV_TESTMOD_OUTLEN", (profile & PROFILE_OUTLEN) ? &outlen : nullptr);

    std::string overstate = for_every_function("");
    set_or_clear("TRV_TESTMOD_OVERSTATE", (profile & PROFILE_OVERSTATE) ? &overstate : nullptr);

    /* CKA_CLASS as a 64-bit client holds it, a label, an id; CKA_VALUE and
     * CKA_MODULUS sensitive. */
    std::string values = "0x0=0300000000000000,0x3=6c6162656c,0x102=0102030405";
    std::string sensitive = "0x11,0x120";
    bool attributes = profile & PROFILE_ATTRIBUTES;
    set_or_clear("TRV_TESTMOD_ATTR_VALUES", attributes ? &values : nullptr);
    set_or_clear("TRV_TESTMOD_SENSITIVE", attributes ? &sensitive : nullptr);

    std::string slots = "0x401,5,0x7ff", event_slot = "0x401", fill = "0x00";
    bool many = profile & PROFILE_SLOTS;
    set_or_clear("TRV_TESTMOD_SLOTS", many ? &slots : nullptr);
    set_or_clear("TRV_TESTMOD_EVENT_SLOT", many ? &event_slot : nullptr);
    set_or_clear("TRV_TESTMOD_FILL", many ? &fill : nullptr);
}

CK_FUNCTION_LIST_PTR load_list(uint8_t profile)
{
    apply_settings(profile);
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get_function_list(&list) != CKR_OK || !list)
        fault("the test module gave no function list");
    CK_VERSION v3 = {3, 0};
    CK_INTERFACE_PTR iface = nullptr;
    if (get_interface(nullptr, &v3, &iface, 0) != CKR_OK || !iface)
        fault("the test module gave no interface 3.0");
    served = *static_cast<CK_FUNCTION_LIST_3_0 *>(iface->pFunctionList);
    served.C_GetInfo = list->C_GetInfo;
    if (served.C_Initialize(nullptr) != CKR_OK)
        fault("the test module did not initialise");
    return reinterpret_cast<CK_FUNCTION_LIST_PTR>(&served);
}

} // namespace

void fault(const char *what)
{
    fprintf(stderr, "fuzz harness: %s\n", what);
    abort();
}

void setup_daemon_side()
{
    if (!freopen("/dev/null", "w", stdout))
        fault("cannot send standard output to /dev/null");
    for (const char *name : unwanted_settings)
        unsetenv(name);
    setenv("TRV_TESTMOD_EVENT_TIMEOUT_MS", "10", 1);

    const char *path = getenv("TRV_FUZZ_TESTMOD");
    if (!path || !*path)
        path = TRV_FUZZ_TESTMOD;
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "fuzz harness: cannot load %s: %s\n", path, dlerror());
        exit(1);
    }
    get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    get_interface = reinterpret_cast<CK_C_GetInterface>(dlsym(module, "C_GetInterface"));
    if (!get_function_list || !get_interface)
        fault("the test module has no C_GetFunctionList or C_GetInterface");
    pkcs11_module = load_list(PROFILE_PLAIN);
    /* Served as a daemon serves by default: an output a request asks for
     * beyond the cap is refused, not allocated. */
    TrvServingPolicy policy = {};
    policy.max_request = 256ull << 20;
    policy.write_timeout = 30;
    policy.idle_timeout = 3600;
    policy.first_request_timeout = 10;
    policy.spin_us = TRV_SPIN_DEFAULT_US;
    trv_rpc_serving_set_policy(policy);
}

void start_input(uint8_t profile)
{
    pkcs11_module->C_Finalize(nullptr);
    // pkcs11_module is not assigned again here, so a list at another address would leave it
    // pointing at the old one.
    if (load_list(profile) != pkcs11_module)
        fault("the test module moved its function list");
    /* Set while no connection thread runs, as start-up sets it. */
    trv_module_serialized = (profile & PROFILE_SERIALIZED) && !(profile & PROFILE_OUTLEN);
}

} // namespace trv_fuzz
