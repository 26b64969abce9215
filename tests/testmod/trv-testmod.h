/*
 * libtrv-testmod.so: the project's own small PKCS #11 module for tests.
 *
 * The daemon loads it, so its behaviour is set through the environment,
 * read when C_GetFunctionList is called (again at every call while the
 * module is not initialised).  Functions that are not configured return
 * CKR_OK with plausible outputs.  Lists are comma-separated; numbers are
 * decimal or 0x hex; function names are the PKCS #11 names ("C_Sign").
 *
 *   TRV_TESTMOD_RECORD=path      append one line per call to this file (below)
 *   TRV_TESTMOD_RECORD_RV=1      also append "<function> rv=0x..." when a call returns
 *   TRV_TESTMOD_NULL=C_A,C_B     leave these entries of the function list null
 *   TRV_TESTMOD_NULL_LIST=1      C_GetFunctionList gives CKR_OK and a null list
 *   TRV_TESTMOD_NO_V3=1          no interface "PKCS 11" 3.0: C_GetInterface finds
 *                                none, C_GetInterfaceList lists 2.40 alone (by
 *                                default both are exported, 3.0 first, and
 *                                C_GetFunctionList gives the 2.40 list)
 *   TRV_TESTMOD_RV=C_A=0x150,... the call does its work, then returns this code
 *                                (C_Initialize: returns it without initialising)
 *   TRV_TESTMOD_CANT_LOCK=1      C_Initialize asked for locking (CKF_OS_LOCKING_OK or
 *                                mutex callbacks) answers CKR_CANT_LOCK; without it
 *                                (a null argument, or flags 0) it succeeds
 *   TRV_TESTMOD_INIT_ARGS=text   C_Initialize wants this NUL-terminated string in
 *                                pReserved, as NSS's softoken wants its configuration,
 *                                and answers CKR_ARGUMENTS_BAD without it; unset, a
 *                                non-null pReserved is CKR_ARGUMENTS_BAD
 *   TRV_TESTMOD_SLOTS=0x401,5    the slot ids, each with a token (default 1)
 *   TRV_TESTMOD_MECHS=0x1,...    the mechanism list (default 0x1,0x250,0x1082,0x1087)
 *   TRV_TESTMOD_OUTLEN=C_A=n,... the output length a call reports: bytes for a byte
 *                                output, entries for a list, each attribute value's
 *                                length for C_GetAttributeValue, the size for
 *                                C_GetObjectSize; the output is then fill bytes
 *   TRV_TESTMOD_OVERSTATE=C_A,.. report that length with CKR_OK even when the
 *                                buffer is smaller (filling only what fits), the
 *                                way a faulty module would
 *   TRV_TESTMOD_FILL=0xa5        the byte that fills generated outputs (default 0xa5)
 *   TRV_TESTMOD_ATTR_VALUES=0x3=6162,...  C_GetAttributeValue's value (hex) by type
 *   TRV_TESTMOD_SENSITIVE=0x11,...        types reported sensitive (length -1,
 *                                         CKR_ATTRIBUTE_SENSITIVE)
 *                                Template-valued attributes (CKA_WRAP_TEMPLATE,
 *                                CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE) hold the
 *                                template {CKA_TOKEN, CKA_VALUE_LEN}, its entries
 *                                given out like any other attribute
 *   TRV_TESTMOD_EVENT_FILE=path  C_WaitForSlotEvent reports an event once this file
 *                                exists: a blocking call polls for it every 5 ms;
 *                                with CKF_DONT_BLOCK, CKR_NO_EVENT while it is missing.
 *                                Unset: an event is there at once.
 *   TRV_TESTMOD_EVENT_SLOT=id    the slot of that event (default: the first slot)
 *   TRV_TESTMOD_EVENT_TIMEOUT_MS a blocking wait gives up with CKR_NO_EVENT after
 *                                this long (default 10000), so no test hangs
 *   TRV_TESTMOD_DELAY_MS=n       every call but a blocking C_WaitForSlotEvent takes
 *                                at least n ms, so that overlapping calls meet
 *   TRV_TESTMOD_SLOW=C_A=n,...   the call takes at least n ms (a long key generation)
 *   TRV_TESTMOD_EVENT_OUTLIVES_FINALIZE=1  a blocking C_WaitForSlotEvent is not
 *                                ended by C_Finalize, as some modules' is not
 *   TRV_TESTMOD_DETECT_OVERLAP=1 a call that starts while another is in flight
 *                                appends "OVERLAP <function> in_flight=<n>"
 *   TRV_TESTMOD_TOKEN_DIR=dir    the token is files in dir, shared by the
 *                                module's instances in every process: C_Initialize
 *                                reads it and C_Login writes it, each for
 *                                TRV_TESTMOD_TOKEN_MS (20); one that meets the
 *                                other in another process appends "OVERLAP
 *                                <function> read (wrote) the token while another
 *                                process wrote (read) it"
 *   TRV_TESTMOD_STORE_LOCK=1     with TRV_TESTMOD_TOKEN_DIR, the store also has a
 *                                record lock, as SoftHSM2's files do: C_Initialize
 *                                holds it exclusively, C_FindObjectsInit shared
 *                                for TRV_TESTMOD_TOKEN_MS
 *   TRV_TESTMOD_CRASH_FILE=path  C_Initialize calls abort() (after its record
 *                                line) while this file exists: every process that
 *                                initialises the module then crashes, until the
 *                                file is removed
 *
 * C_SeedRandom with the 5 bytes "crash" calls abort(): the module crashes
 * on demand.
 *
 * Natural outputs: data operations that transform data (encrypt, decrypt,
 * the dual updates, sign- and verify-recover) echo their input; C_Sign and
 * C_SignFinal give 64 bytes, C_Digest and C_DigestFinal 32, C_WrapKey 40,
 * C_GetOperationState 16 (fill bytes); the finals of encryption give 0.
 * Outputs follow the two-call convention (null buffer: the length and
 * CKR_OK; buffer too small: the length and CKR_BUFFER_TOO_SMALL).
 * C_GenerateRandom fills what it is asked for.  The message-based
 * operations of 3.0 echo too, and sign with 64 fill bytes; a parameter of
 * the size of CK_GCM_MESSAGE_PARAMS gets a generated IV of bytes 1, 2, 3 ...
 * (when its generator is not CKG_NO_GENERATE) and, at an encryption's end,
 * a tag of 0x7a bytes; the record shows it as
 * "param=gcm{iv=...;ivfixed=N;gen=N;tag=...;tagbits=N}".  C_GetInfo says
 * 2.40 through the 2.40 list and 3.0 through the 3.0 list.  Handles of new objects count
 * from 100; sessions from 1, and C_GetSessionInfo reports a session's slot.
 *
 * The record: one line per call, written when the call starts, in the form
 *   C_Login session=1 user=1 pin=len:4:digest:9a1b...
 * Integers are decimal, except slot ids, flags, mechanism and attribute types
 * and return codes, which are 0x hex.  Byte fields: "null" (null pointer,
 * length 0), "null:len:N" (null pointer, length N), "len:N:HEX" (the bytes);
 * a length of CK_UNAVAILABLE_INFORMATION is written -1.  PINs are never
 * written: "len:N:digest:HEX" holds trv_testmod_digest() of the bytes, so a
 * test can check them without a PIN in a file.  Output buffers: "buf:N" or
 * "null:N" with N the length or count offered.  Templates: "N{0xT=VAL;...}"
 * with each value as a byte field ("null:N" style for C_GetAttributeValue's
 * buffers), "null:N" for a null template; a template-valued attribute
 * (CKA_WRAP_TEMPLATE ...) shows its entries as "0xT=tmpl:N{...}".  Mechanisms: "mech=0xT param=..."
 * with the parameter as a byte field, and for the mechanisms whose
 * parameter holds pointers the structure's fields instead, e.g.
 *   mech=0x1087 gcm{iv=len:12:...;ivbits=96;aad=len:0:;tagbits=128}
 * C_OpenSession shows "app=null|set notify=null|set", C_Initialize
 * "args=null" or "args={flags=0x2;create=null;...;reserved=null}", a string
 * in reserved as a PIN is ("len:N:digest:HEX").
 */
#ifndef TRV_TESTMOD_H
#define TRV_TESTMOD_H

#include <cstddef>
#include <cstdint>

/* FNV-1a, 64 bits, of the bytes: what the record shows in place of a PIN. */
inline uint64_t trv_testmod_digest(const unsigned char *data, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

#endif /* TRV_TESTMOD_H */
