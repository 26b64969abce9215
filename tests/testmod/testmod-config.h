/* The test module's settings, read from the TRV_TESTMOD_* environment
 * variables that trv-testmod.h describes. */
#ifndef TESTMOD_CONFIG_H
#define TESTMOD_CONFIG_H

#include "trv-rpc.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testmod {

using Bytes = std::vector<unsigned char>;

/* Per-function settings are indexed by call id (1..89). */
template <typename T> using PerFunction = std::array<T, TRV_RPC_CALL_MAX>;

struct Config {
    std::string record_path;
    bool record_rv = false;
    PerFunction<bool> null_entry{};
    bool null_list = false;
    /* The module has no 3.0 interface (TRV_TESTMOD_NO_V3): C_GetInterface
     * finds none and C_GetInterfaceList lists 2.40 alone. */
    bool no_v3 = false;
    PerFunction<std::optional<CK_RV>> rv{};
    bool cant_lock = false;
    std::vector<CK_SLOT_ID> slots{1};
    std::vector<CK_MECHANISM_TYPE> mechanisms{CKM_RSA_PKCS, CKM_SHA256, CKM_AES_CBC, CKM_AES_GCM};
    PerFunction<std::optional<CK_ULONG>> outlen{};
    PerFunction<bool> overstate{};
    unsigned char fill = 0xa5;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attr_values;
    std::set<CK_ATTRIBUTE_TYPE> sensitive;
    std::string event_file;
    std::optional<CK_SLOT_ID> event_slot;
    int event_timeout_ms = 10000;
    int delay_ms = 0;
    /* What a call takes at least, by function (TRV_TESTMOD_SLOW). */
    PerFunction<int> slow_ms{};
    /* A blocking C_WaitForSlotEvent goes on after C_Finalize
     * (TRV_TESTMOD_EVENT_OUTLIVES_FINALIZE). */
    bool event_outlives_finalize = false;
    bool detect_overlap = false;
    /* The token is files in this directory that every process of the
     * module shares (TRV_TESTMOD_TOKEN_DIR); empty for none. */
    std::string token_dir;
    int token_ms = 20;
    /* The token's files are also guarded by a record lock, as SoftHSM2's
     * are (TRV_TESTMOD_STORE_LOCK). */
    bool store_lock = false;
    /* The string C_Initialize requires in pReserved (TRV_TESTMOD_INIT_ARGS);
     * empty requires a null pReserved. */
    std::string init_args;
    /* C_Initialize crashes while this file exists (TRV_TESTMOD_CRASH_FILE). */
    std::string crash_file;
};

/* The settings of the current environment; unknown names are ignored. */
Config read_config();

/* The call id of a PKCS #11 function name, 0 when not a carried function. */
int function_id(const std::string &name);
const char *function_name(int id);

} // namespace testmod

#endif
