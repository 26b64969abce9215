/*
 * Assertions that stay in every build.
 *
 * The daemon's consistency checks are part of its behaviour (some of them,
 * the signature-cursor tests, do work as they check), so they must not vanish
 * under NDEBUG as <assert.h> would make them.  A failed check prints its text
 * and stops the process.
 */
#ifndef TRV_ASSERT_H
#define TRV_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void trv_assert_fail(const char *text, const char *file, int line);

#ifdef __cplusplus
}
#endif

/* Checks `cond`; on failure prints "assertion failed: <text>" and aborts. */
#define TRV_ASSERT_TEXT(cond, text) \
    ((cond) ? (void)0 : trv_assert_fail((text), __FILE__, __LINE__))

/* Checks `cond`, naming the condition itself in the message. */
#define TRV_ASSERT(cond) TRV_ASSERT_TEXT(cond, #cond)

#endif /* TRV_ASSERT_H */
