/*
 * Loads the client module into the test process and hands out its function lists and symbols, and
 * captures standard error or runs the helper application for a test. The 3.0 list is found through
 * client_symbol, which first calls client, so the module is loaded whichever is asked for first. A
 * capture is a pair: the descriptor that begin_stderr_capture returns must go to
 * end_stderr_capture, once.
 */
#include "client-rig.h"

#include <dlfcn.h>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

namespace client_rig {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

} // namespace

CK_FUNCTION_LIST_PTR client()
{
    // A throw leaves the static uninitialised, so the next call tries the load again.
    static CK_FUNCTION_LIST_PTR list = [] {
        void *handle = dlopen(TRV_CLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            fail(std::string("cannot load the client module: ") + dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR l = nullptr;
        if (!get || get(&l) != CKR_OK || !l)
            fail("the client module gives no function list");
        return l;
    }();
    return list;
}

void *client_symbol(const char *name)
{
    client();
    // RTLD_NOLOAD only finds a module already loaded, hence the call above. The dlclose below
    // drops just this reference; the one client() keeps holds the symbol valid.
    void *handle = dlopen(TRV_CLIENT_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    void *symbol = handle ? dlsym(handle, name) : nullptr;
    if (handle)
        dlclose(handle);
    if (!symbol)
        fail(std::string("the client module has no ") + name);
    return symbol;
}

CK_FUNCTION_LIST_3_0 *client_v3()
{
    static CK_FUNCTION_LIST_3_0 *list = [] {
        auto get = reinterpret_cast<CK_C_GetInterface>(client_symbol("C_GetInterface"));
        CK_VERSION v3 = {3, 0};
        CK_INTERFACE_PTR iface = nullptr;
        if (get(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("PKCS 11")), &v3, &iface, 0) != CKR_OK ||
            !iface)
            fail("the client module gives no interface 3.0");
        return static_cast<CK_FUNCTION_LIST_3_0 *>(iface->pFunctionList);
    }();
    return list;
}

void point_client_at(const char *address)
{
    if (address)
        setenv("PKCS11_DAEMON_SOCKET", address, 1);
    else
        unsetenv("PKCS11_DAEMON_SOCKET");
}

int begin_stderr_capture()
{
    // Text buffered earlier must reach the real standard error, not the capture.
    fflush(stderr);
    char name[] = "/tmp/trv-client-stderr-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        fail("mkstemp failed");
    // The nameless file lasts until its last descriptor closes, so nothing needs removing later.
    unlink(name);
    int saved = dup(2);
    dup2(fd, 2);
    close(fd);
    return saved;
}

std::string end_stderr_capture(int saved)
{
    fflush(stderr);
    std::string text;
    // Writing left the offset at the end of the text; reading starts there without this.
    lseek(2, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(2, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    dup2(saved, 2);
    close(saved);
    return text;
}

int run_app(const std::vector<std::string> &args, std::string *output, int limit_ms)
{
    std::vector<std::string> argv = {TRV_CLIENT_APP_PATH, TRV_CLIENT_PATH};
    // Arguments {"init", "open"} become application, module path, "init", "open".
    argv.insert(argv.end(), args.begin(), args.end());
    return trv_test::run_program(argv, {}, output, limit_ms, trv_test::Output::StdoutAndStderr);
}

} // namespace client_rig
