/*
 * The test module inside a fuzzer process.
 *
 * Both fuzz targets call the daemon's handlers in-process against
 * libtrv-testmod.so.  The first byte of every input chooses how the module
 * behaves for that input (the return code it forces, the output lengths it
 * reports, the attributes it knows, its slots), so that one corpus reaches
 * the daemon's paths for CKR_BUFFER_TOO_SMALL, the attribute codes, faulty
 * modules and missing entries as well as the normal ones.  The module only
 * takes its settings from the environment while it is not initialised, so
 * every input starts with a fresh finalise, settings, initialise cycle;
 * that also gives every input the same module state, so a finding replays.
 */
#ifndef TRV_FUZZ_MODULE_H
#define TRV_FUZZ_MODULE_H

#include <cstddef>
#include <cstdint>

namespace trv_fuzz {

/* What the first input byte selects.  Bits 0-2: the code every function
 * but C_Initialize and C_Finalize returns (see fuzz-module.cpp); bit 3:
 * reported output lengths (24 entries, or 3000 with bit 7); bit 4: lengths
 * reported with CKR_OK even when the buffer is smaller; bit 5: attribute
 * values and sensitive attributes; bit 6: several slots, one above 0x3ff,
 * and zero fill bytes; bit 7 without bit 3: the daemon serialises its
 * module calls, as it does for a module that cannot lock. */
enum Profile : uint8_t {
    PROFILE_PLAIN = 0x00,
    PROFILE_BUFFER_TOO_SMALL = 0x01,
    PROFILE_ATTRIBUTE_SENSITIVE = 0x02,
    PROFILE_ATTRIBUTE_TYPE_INVALID = 0x03,
    PROFILE_FORCED_OK = 0x04,
    PROFILE_FUNCTION_FAILED = 0x05,
    PROFILE_SESSION_INVALID = 0x06,
    PROFILE_NULL_ENTRIES = 0x07,
    PROFILE_OUTLEN = 0x08,
    PROFILE_OVERSTATE = 0x10,
    PROFILE_ATTRIBUTES = 0x20,
    PROFILE_SLOTS = 0x40,
    PROFILE_LONG_OUTLEN = 0x80,
    PROFILE_SERIALIZED = 0x80, /* when PROFILE_OUTLEN is clear */
};

/*
 * Once per process: standard output to /dev/null (the daemon writes two
 * debug lines per request), the module loaded from TRV_FUZZ_TESTMOD or the
 * build's path, initialised and set as the daemon's `pkcs11_module`.
 * Exits the process when the module cannot be had.
 */
void setup_daemon_side();

/* Finalises the module, applies the settings of `profile` and initialises
 * it again; `pkcs11_module` stays the same list. */
void start_input(uint8_t profile);

/* Stops the process with a message: a fault the fuzzer must report. */
[[noreturn]] void fault(const char *what);

} // namespace trv_fuzz

#endif /* TRV_FUZZ_MODULE_H */
