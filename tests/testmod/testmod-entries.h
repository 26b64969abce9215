/* The groups of the test module's entries, each filled in by its own file. */
#ifndef TESTMOD_ENTRIES_H
#define TESTMOD_ENTRIES_H

#include "testmod-state.h"

#include <algorithm>

namespace testmod {

void add_general_entries(CK_FUNCTION_LIST *list);
void add_object_entries(CK_FUNCTION_LIST *list);
void add_crypto_entries(CK_FUNCTION_LIST *list);
void add_message_entries(CK_FUNCTION_LIST_3_0 *list);
void add_general_entries_3_0(CK_FUNCTION_LIST_3_0 *list);

} // namespace testmod

#endif
