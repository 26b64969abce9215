/*
 * A PKCS #11 return value as the daemon prints it for people: the
 * hexadecimal value, then its CKR_ name.
 */
#ifndef TRV_DAEMON_RETURN_NAMES_H
#define TRV_DAEMON_RETURN_NAMES_H

#include "trv-pkcs11.h"

#include <string>

/* "CKR_GENERAL_ERROR" for 5; for a value without a name, what it is. */
const char *daemon_return_name(CK_RV rv);

/* "0x00000005 (CKR_GENERAL_ERROR)": eight hexadecimal digits and the
 * name. */
std::string daemon_return_text(CK_RV rv);

#endif
