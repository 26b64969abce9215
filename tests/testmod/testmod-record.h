/* The record of calls: one line per call, in the forms trv-testmod.h lists. */
#ifndef TESTMOD_RECORD_H
#define TESTMOD_RECORD_H

#include "trv-rpc.h"

#include <string>

namespace testmod {

/* Appends to `path` from now on; an empty path records nothing. */
void record_to(const std::string &path);
/* Writes one line and flushes it; safe from any thread. */
void record(const std::string &line);

/* Builds one record line, field by field. */
class Line {
  public:
    explicit Line(const char *function) : text_(function) {}
    Line &num(const char *key, CK_ULONG value);   /* decimal */
    Line &hex(const char *key, CK_ULONG value);   /* 0x hex */
    Line &bytes(const char *key, const void *data, CK_ULONG len);
    Line &secret(const char *key, const void *data, CK_ULONG len); /* digest, never the bytes */
    Line &out(const char *key, const void *buffer, CK_ULONG len);
    Line &out(const char *key, const void *buffer, const CK_ULONG *len);
    Line &ptr(const char *key, const void *p);    /* null or set */
    Line &text(const char *key, const CK_UTF8CHAR *s); /* up to its NUL, as hex */
    Line &tmpl(const char *key, const CK_ATTRIBUTE *attrs, CK_ULONG n);
    Line &buffers(const char *key, const CK_ATTRIBUTE *attrs, CK_ULONG n);
    Line &mech(const CK_MECHANISM *m);
    Line &field(const char *key, const std::string &value);
    const std::string &str() const { return text_; }
    void write() const { record(text_); }

  private:
    std::string text_;
};

std::string hex_number(CK_ULONG value);
std::string byte_field(const void *data, CK_ULONG len);
/* A PIN's or a password's rendering: its length and digest. */
std::string secret_field(const void *data, CK_ULONG len);

} // namespace testmod

#endif
