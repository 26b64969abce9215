/* Reading the test module's settings from the environment. */
#include "testmod-config.h"

#include <cstdlib>

namespace testmod {

namespace {

// Builds a Config from environment variables, starting from the defaults in the struct and
// replacing what is set. read_config() takes each variable through small parsers: comma-separated
// lists go through split(), numbers through number(), and function names through function_id(),
// whose 0 makes the callers skip an unknown name. An unset variable and an empty one look the
// same, because env() gives an empty string for both.
std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

bool env_flag(const char *name)
{
    std::string v = env(name);
    // Only an empty value and exactly "0" are off; "no" would be on.
    return !v.empty() && v != "0";
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos)
            end = text.size();
        // Empty parts are dropped, so "a,,b," gives "a" and "b", and an empty text gives no parts.
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

unsigned long long number(const std::string &text)
{
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text that is no
    // number gives 0.
    return strtoull(text.c_str(), nullptr, 0);
}

Bytes hex_bytes(const std::string &text)
{
    Bytes out;
    // Takes two digits at a time, so "0a1f" gives 0x0a and 0x1f; a single digit at the end is not
    // used.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((unsigned char)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

/* "C_A=v,C_B=w" → (id, "v") pairs for the known function names. */
std::vector<std::pair<int, std::string>> function_values(const char *name)
{
    std::vector<std::pair<int, std::string>> out;
    for (const std::string &item : split(env(name), ',')) {
        size_t eq = item.find('=');
        int id = function_id(item.substr(0, eq));
        // An item needs both a known name and an '='; "C_Login" alone is skipped.
        if (id && eq != std::string::npos)
            out.emplace_back(id, item.substr(eq + 1));
    }
    return out;
}

void read_function_set(const char *name, PerFunction<bool> *set)
{
    for (const std::string &item : split(env(name), ','))
        if (int id = function_id(item))
            (*set)[id] = true;
}

template <typename T> void read_number_list(const char *name, std::vector<T> *list)
{
    std::vector<std::string> items = split(env(name), ',');
    // Without items the list keeps its default; otherwise the items replace the default instead of
    // adding to it.
    if (items.empty())
        return;
    list->clear();
    for (const std::string &item : items)
        list->push_back((T)number(item));
}

} // namespace

const char *function_name(int id)
{
    return id > 0 && id < TRV_RPC_CALL_MAX ? trv_rpc_calls[id].name : "?";
}

int function_id(const std::string &name)
{
    // Starts at 1 because 0 is the answer for an unknown name.
    for (int id = 1; id < TRV_RPC_CALL_MAX; ++id)
        if (name == trv_rpc_calls[id].name)
            return id;
    return 0;
}

Config read_config()
{
    Config c;
    c.record_path = env("TRV_TESTMOD_RECORD");
    c.record_rv = env_flag("TRV_TESTMOD_RECORD_RV");
    read_function_set("TRV_TESTMOD_NULL", &c.null_entry);
    c.null_list = env_flag("TRV_TESTMOD_NULL_LIST");
    c.no_v3 = env_flag("TRV_TESTMOD_NO_V3");
    for (auto &[id, value] : function_values("TRV_TESTMOD_RV"))
        c.rv[id] = (CK_RV)number(value);
    c.cant_lock = env_flag("TRV_TESTMOD_CANT_LOCK");
    read_number_list("TRV_TESTMOD_SLOTS", &c.slots);
    read_number_list("TRV_TESTMOD_MECHS", &c.mechanisms);
    for (auto &[id, value] : function_values("TRV_TESTMOD_OUTLEN"))
        c.outlen[id] = (CK_ULONG)number(value);
    read_function_set("TRV_TESTMOD_OVERSTATE", &c.overstate);
    // The test for an empty value protects the default: number("") is 0 and would replace 0xa5.
    if (!env("TRV_TESTMOD_FILL").empty())
        c.fill = (unsigned char)number(env("TRV_TESTMOD_FILL"));
    for (const std::string &item : split(env("TRV_TESTMOD_ATTR_VALUES"), ',')) {
        size_t eq = item.find('=');
        // "0x3=0a0b" maps type 3 to the bytes 0a 0b, and "0x3=" maps it to an empty value.
        if (eq != std::string::npos)
            c.attr_values[(CK_ATTRIBUTE_TYPE)number(item.substr(0, eq))] = hex_bytes(item.substr(eq + 1));
    }
    std::vector<CK_ATTRIBUTE_TYPE> sensitive;
    read_number_list("TRV_TESTMOD_SENSITIVE", &sensitive);
    c.sensitive.insert(sensitive.begin(), sensitive.end());
    c.event_file = env("TRV_TESTMOD_EVENT_FILE");
    // Slot 0 can be configured, so it has to differ from no slot set, which leaves the optional
    // empty.
    if (!env("TRV_TESTMOD_EVENT_SLOT").empty())
        c.event_slot = (CK_SLOT_ID)number(env("TRV_TESTMOD_EVENT_SLOT"));
    if (!env("TRV_TESTMOD_EVENT_TIMEOUT_MS").empty())
        c.event_timeout_ms = (int)number(env("TRV_TESTMOD_EVENT_TIMEOUT_MS"));
    // Needs no test for an empty value, since the default is 0 too.
    c.delay_ms = (int)number(env("TRV_TESTMOD_DELAY_MS"));
    for (auto &[id, value] : function_values("TRV_TESTMOD_SLOW"))
        c.slow_ms[id] = (int)number(value);
    c.event_outlives_finalize = env_flag("TRV_TESTMOD_EVENT_OUTLIVES_FINALIZE");
    c.detect_overlap = env_flag("TRV_TESTMOD_DETECT_OVERLAP");
    c.token_dir = env("TRV_TESTMOD_TOKEN_DIR");
    if (!env("TRV_TESTMOD_TOKEN_MS").empty())
        c.token_ms = (int)number(env("TRV_TESTMOD_TOKEN_MS"));
    c.store_lock = env_flag("TRV_TESTMOD_STORE_LOCK");
    c.crash_file = env("TRV_TESTMOD_CRASH_FILE");
    c.init_args = env("TRV_TESTMOD_INIT_ARGS");
    return c;
}

} // namespace testmod
