/* A shared library that loads but is no PKCS #11 module: it has no
 * C_GetFunctionList. */
extern "C" int trv_not_a_module(void)
{
    return 0;
}
