#include "trv-rpc.h"

#include <stdio.h>

int trv_rpc_has_ulong_parameter(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_HW_FEATURE_TYPE:
        return 1;
    default:
        return 0;
    }
}

int trv_rpc_has_bad_sized_ulong_parameter(const CK_ATTRIBUTE *attr)
{
    if (!attr->pValue)
        return 0;
    if (attr->ulValueLen != 8)
        return 0;
    if (sizeof(CK_ULONG) == 8)
        return 0;
    return trv_rpc_has_ulong_parameter(attr->type);
}

void trv_rpc_log_init(void)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

void trv_rpc_log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
}

static void do_log(const char *prefix, const char *format, va_list args)
{
    char line[1024];
    size_t len = 0;
    if (prefix) {
        int n = snprintf(line, sizeof(line), "%s: ", prefix);
        len = n < 0 ? 0 : ((size_t)n >= sizeof(line) ? sizeof(line) - 1 : (size_t)n);
    }
    vsnprintf(line + len, sizeof(line) - len, format, args);
    trv_rpc_log("%s", line);
}

void trv_rpc_warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    do_log("WARNING", format, args);
    va_end(args);
}

void trv_rpc_debug(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    do_log("DEBUG", format, args);
    va_end(args);
}
