/* The test module's object and key functions. */
#include "testmod-entries.h"

using namespace testmod;

namespace {

// Answers the object, search and key calls with made-up results shaped by config(). An entry hands
// run() its call id and a lambda, which first writes the record line and only then checks or fills
// the caller's outputs. New objects are just numbers from new_object(), and the handles passed in
// are recorded but not looked up. Searches keep a count per session through find_start and
// find_take, so C_FindObjectsInit decides what later C_FindObjects calls can hand out.
// add_object_entries puts the functions into the list.
#define ID(name) TRV_RPC_CALL_##name

/* How many objects a search finds unless TRV_TESTMOD_OUTLEN says. */
constexpr CK_ULONG kFoundObjects = 2;

// The null check comes before new_object(), so a refused call uses up no handle number.
CK_RV give_handle(CK_OBJECT_HANDLE_PTR out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    *out = new_object();
    return CKR_OK;
}

/* The value C_GetAttributeValue gives for `type`. */
Bytes attribute_value(CK_ATTRIBUTE_TYPE type)
{
    const Config &c = config();
    // A value configured for this type wins. Otherwise the result is fill bytes, and the one
    // outlen setting gives their number for all the types without a configured value.
    auto it = c.attr_values.find(type);
    if (it != c.attr_values.end())
        return it->second;
    return fill_bytes(c.outlen[ID(C_GetAttributeValue)].value_or(sizeof(CK_ULONG)));
}

// Declared ahead because fill_template and fill_attribute call each other. A template-valued type
// added to kInnerTypes would make them recurse for as long as the caller's buffers nest.
CK_RV fill_attribute(CK_ATTRIBUTE &attr);

/* The template a template-valued attribute holds. */
const CK_ATTRIBUTE_TYPE kInnerTypes[] = {CKA_TOKEN, CKA_VALUE_LEN};

/* A template-valued attribute: its entries, each by the standard's rules,
 * into the array the caller gave. */
CK_RV fill_template(CK_ATTRIBUTE &attr)
{
    const CK_ULONG n = sizeof(kInnerTypes) / sizeof(kInnerTypes[0]);
    // A null pValue asks for the size alone. With two inner types and a 24-byte CK_ATTRIBUTE the
    // answer is 48.
    if (!attr.pValue) {
        attr.ulValueLen = n * sizeof(CK_ATTRIBUTE);
        return CKR_OK;
    }
    // Checked before any entry is touched, so an array too small for all the entries is left
    // unwritten. The overstate setting plays no part here.
    if (attr.ulValueLen < n * sizeof(CK_ATTRIBUTE)) {
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ATTRIBUTE *inner = static_cast<CK_ATTRIBUTE *>(attr.pValue);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
        // Only the type is set here. The entry's pValue and ulValueLen are read as the caller left
        // them, so each inner entry is a size query or a fill of its own.
        inner[i].type = kInnerTypes[i];
        CK_RV one = fill_attribute(inner[i]);
        // Keeps the first failure but goes on, so the entries after a failed one are still filled.
        if (rv == CKR_OK)
            rv = one;
    }
    // Set even when an inner entry failed; the failure shows in that entry's ulValueLen and in the
    // returned code.
    attr.ulValueLen = n * sizeof(CK_ATTRIBUTE);
    return rv;
}

/* One attribute by the standard's rules; CKR_OK or the code it calls for. */
CK_RV fill_attribute(CK_ATTRIBUTE &attr)
{
    const Config &c = config();
    // Tested first, so a sensitive type is refused for size queries and for template-valued types
    // as well.
    if (c.sensitive.count(attr.type)) {
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    if (trv_rpc_is_template_attribute(attr.type))
        return fill_template(attr);
    Bytes value = attribute_value(attr.type);
    if (!attr.pValue) {
        attr.ulValueLen = value.size();
        return CKR_OK;
    }
    if (attr.ulValueLen < value.size()) {
        // With overstate set, the buffer is filled as far as it goes and the full length is
        // claimed: a 4-byte buffer for an 8-byte value gets 4 bytes, ulValueLen 8 and CKR_OK. The
        // copy has to come before ulValueLen is overwritten, since it takes its size from there.
        if (!c.overstate[ID(C_GetAttributeValue)]) {
            attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        memcpy(attr.pValue, value.data(), attr.ulValueLen);
        attr.ulValueLen = value.size();
        return CKR_OK;
    }
    memcpy(attr.pValue, value.data(), value.size());
    attr.ulValueLen = value.size();
    return CKR_OK;
}

} // namespace

extern "C" {

static CK_RV tm_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject)
{
    return run(ID(C_CreateObject), [&] {
        Line("C_CreateObject").num("session", hSession).tmpl("tmpl", pTemplate, ulCount).write();
        return give_handle(phObject);
    });
}

static CK_RV tm_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    return run(ID(C_CopyObject), [&] {
        Line("C_CopyObject")
            .num("session", hSession)
            .num("object", hObject)
            .tmpl("tmpl", pTemplate, ulCount)
            .write();
        return give_handle(phNewObject);
    });
}

static CK_RV tm_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return run(ID(C_DestroyObject), [&] {
        Line("C_DestroyObject").num("session", hSession).num("object", hObject).write();
        return CKR_OK;
    });
}

// The outlen setting is used here as the reported size itself, not as the length of an output; it
// is 42 when unset.
static CK_RV tm_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return run(ID(C_GetObjectSize), [&] {
        Line("C_GetObjectSize").num("session", hSession).num("object", hObject).write();
        if (!pulSize)
            return CKR_ARGUMENTS_BAD;
        *pulSize = config().outlen[ID(C_GetObjectSize)].value_or(42);
        return CKR_OK;
    });
}

static CK_RV tm_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return run(ID(C_GetAttributeValue), [&] {
        // Uses buffers() rather than tmpl() because the values are outputs: the line shows which
        // are null and how long they are, not what they hold before the call.
        Line("C_GetAttributeValue")
            .num("session", hSession)
            .num("object", hObject)
            .buffers("tmpl", pTemplate, ulCount)
            .write();
        // A null template with a count of zero passes and gives CKR_OK, as the loop below then
        // does nothing.
        if (!pTemplate && ulCount)
            return CKR_ARGUMENTS_BAD;
        CK_RV rv = CKR_OK;
        // All the attributes are handled even after one fails, and the first failure is returned.
        // If the second is sensitive and the third too small, the first is still filled and the
        // result is CKR_ATTRIBUTE_SENSITIVE.
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            CK_RV one = fill_attribute(pTemplate[i]);
            if (rv == CKR_OK)
                rv = one;
        }
        return rv;
    });
}

static CK_RV tm_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return run(ID(C_SetAttributeValue), [&] {
        Line("C_SetAttributeValue")
            .num("session", hSession)
            .num("object", hObject)
            .tmpl("tmpl", pTemplate, ulCount)
            .write();
        return CKR_OK;
    });
}

static CK_RV tm_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return run(ID(C_FindObjectsInit), [&] {
        Line("C_FindObjectsInit").num("session", hSession).tmpl("tmpl", pTemplate, ulCount).write();
        // Lives to the end of the lambda, so the search is set up while the store's shared lock,
        // if configured, is held.
        StoreRead reading;
        // The count comes from the setting for C_FindObjects, not from the one for this call. It
        // replaces whatever an earlier search on the same handle had left.
        find_start(hSession, config().outlen[ID(C_FindObjects)].value_or(kFoundObjects));
        return CKR_OK;
    });
}

static CK_RV tm_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount)
{
    return run(ID(C_FindObjects), [&] {
        Line("C_FindObjects").num("session", hSession).out("objects", phObject, ulMaxObjectCount).write();
        // phObject may be null only when no handles are asked for, because the loop below writes
        // through it.
        if (!pulObjectCount || (!phObject && ulMaxObjectCount))
            return CKR_ARGUMENTS_BAD;
        CK_ULONG before = 0;
        // With two objects left and room for one, n is 1 and before is 2. The caller is then told
        // 1, or 2 under overstate, while one handle is written in both cases.
        CK_ULONG n = find_take(hSession, ulMaxObjectCount, &before);
        for (CK_ULONG i = 0; i < n; ++i)
            phObject[i] = new_object();
        /* A faulty module may claim every object it has, not what fits. */
        *pulObjectCount = config().overstate[ID(C_FindObjects)] ? before : n;
        return CKR_OK;
    });
}

// Only records the call. The session's remaining count stays until the next find_start on this
// handle or until forget_sessions.
static CK_RV tm_C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return run(ID(C_FindObjectsFinal), [&] {
        Line("C_FindObjectsFinal").num("session", hSession).write();
        return CKR_OK;
    });
}

static CK_RV tm_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return run(ID(C_GenerateKey), [&] {
        Line("C_GenerateKey").num("session", hSession).mech(pMechanism).tmpl("tmpl", pTemplate, ulCount).write();
        return give_handle(phKey);
    });
}

static CK_RV tm_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return run(ID(C_GenerateKeyPair), [&] {
        Line("C_GenerateKeyPair")
            .num("session", hSession)
            .mech(pMechanism)
            .tmpl("public", pPublicKeyTemplate, ulPublicKeyAttributeCount)
            .tmpl("private", pPrivateKeyTemplate, ulPrivateKeyAttributeCount)
            .write();
        // The public handle comes first. If phPublicKey is null the private one is not attempted;
        // if only phPrivateKey is null, the public handle has already been written when the call
        // fails.
        CK_RV rv = give_handle(phPublicKey);
        return rv == CKR_OK ? give_handle(phPrivateKey) : rv;
    });
}

static CK_RV tm_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return run(ID(C_WrapKey), [&] {
        // The line must be written before put_bytes runs, because it shows the length the caller
        // passed in and put_bytes overwrites that.
        Line("C_WrapKey")
            .num("session", hSession)
            .mech(pMechanism)
            .num("wrapping", hWrappingKey)
            .num("key", hKey)
            .out("wrapped", pWrappedKey, pulWrappedKeyLen)
            .write();
        // Forty fill bytes are the natural output; put_bytes applies a configured length and
        // handles size queries and short buffers.
        return put_bytes(ID(C_WrapKey), fill_bytes(40), pWrappedKey, pulWrappedKeyLen);
    });
}

static CK_RV tm_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return run(ID(C_UnwrapKey), [&] {
        // The wrapped bytes go into the record as hex but have no effect on the result, which is
        // simply a new handle.
        Line("C_UnwrapKey")
            .num("session", hSession)
            .mech(pMechanism)
            .num("unwrapping", hUnwrappingKey)
            .bytes("wrapped", pWrappedKey, ulWrappedKeyLen)
            .tmpl("tmpl", pTemplate, ulAttributeCount)
            .write();
        return give_handle(phKey);
    });
}

static CK_RV tm_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return run(ID(C_DeriveKey), [&] {
        Line("C_DeriveKey")
            .num("session", hSession)
            .mech(pMechanism)
            .num("base", hBaseKey)
            .tmpl("tmpl", pTemplate, ulAttributeCount)
            .write();
        return give_handle(phKey);
    });
}

} // extern "C"

namespace testmod {

// SET builds both names from one word, so an entry must be called tm_ plus its field name. A
// function not listed here stays null from the cleared list, and build_function_list may null
// listed ones again afterwards.
void add_object_entries(CK_FUNCTION_LIST *list)
{
#define SET(name) list->name = tm_##name;
    SET(C_CreateObject)
    SET(C_CopyObject)
    SET(C_DestroyObject)
    SET(C_GetObjectSize)
    SET(C_GetAttributeValue)
    SET(C_SetAttributeValue)
    SET(C_FindObjectsInit)
    SET(C_FindObjects)
    SET(C_FindObjectsFinal)
    SET(C_GenerateKey)
    SET(C_GenerateKeyPair)
    SET(C_WrapKey)
    SET(C_UnwrapKey)
    SET(C_DeriveKey)
#undef SET
}

} // namespace testmod
