/*
 * Reports a failed check and aborts, flushing stdout first because abort may drop buffered output.
 */
#include "trv-assert.h"

#include <stdio.h>
#include <stdlib.h>

void trv_assert_fail(const char *text, const char *file, int line)
{
    fflush(stdout);
    fprintf(stderr, "assertion failed: %s (%s:%d)\n", text, file, line);
    abort();
}
