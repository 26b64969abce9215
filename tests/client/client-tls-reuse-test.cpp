/*
 * The client's TLS set-up in the test process itself: one per process, so
 * that a short application pays for its handshake alone.  A C_Initialize
 * after another gets the set-up of before while the address and the
 * files stay as they were, and a new one (the files read again) as soon
 * as one of them has changed on disk or names another file.
 */
#include "client-address.h"
#include "client-tls.h"
#include "support-files.h"
#include "test-pki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdlib.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

using trv_client::ClientTls;
using trv_client::DaemonAddress;

void copy_file(const std::string &from, const std::string &to)
{
    std::ofstream(to, std::ios::binary | std::ios::trunc) << std::ifstream(from, std::ios::binary).rdbuf();
    chmod(to.c_str(), 0600);
}

class TlsReuse : public ::testing::Test {
protected:
    trv_test::TempDir pki_dir, dir;
    trv_test_pki::Pki pki = trv_test_pki::make_pki(pki_dir.path());
    std::string cert = dir.file("client.crt"), key = dir.file("client.key"), ca = dir.file("ca.crt");

    void SetUp() override
    {
        copy_file(pki.client.cert, cert);
        copy_file(pki.client.key, key);
        copy_file(pki.ca, ca);
        setenv("PKCS11_DAEMON_TLS_CERT", cert.c_str(), 1);
        setenv("PKCS11_DAEMON_TLS_KEY", key.c_str(), 1);
        setenv("PKCS11_DAEMON_TLS_CA", ca.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PKCS11_DAEMON_TLS_CERT");
        unsetenv("PKCS11_DAEMON_TLS_KEY");
        unsetenv("PKCS11_DAEMON_TLS_CA");
        trv_client::client_tls_forget();
    }
    std::shared_ptr<ClientTls> set_up(const char *address = "tls://127.0.0.1:7777")
    {
        DaemonAddress a;
        std::string why;
        EXPECT_TRUE(trv_client::parse_daemon_address(address, &a, &why)) << why;
        std::shared_ptr<ClientTls> tls = trv_client::client_tls_create(a, &why);
        EXPECT_TRUE(tls) << why;
        return tls;
    }
};

TEST_F(TlsReuse, UnchangedFilesKeepTheSetUpAndAnyChangeMakesANewOne)
{
    std::shared_ptr<ClientTls> first = set_up();
    ASSERT_TRUE(first);
    EXPECT_EQ(set_up(), first) << "the same address and files were read again";
    /* Kept while no C_Initialize holds it, as between two applications. */
    ClientTls *kept = first.get();
    first.reset();
    EXPECT_EQ(set_up().get(), kept);

    struct Change {
        const char *what;
        std::function<void()> make;
    } changes[] = {
        {"the certificate and the key rewritten in place",
         [&] {
             copy_file(pki.client2.cert, cert);
             copy_file(pki.client2.key, key);
         }},
        {"the certificate and the key replaced by other files",
         [&] {
             copy_file(pki.client.cert, dir.file("new.crt"));
             copy_file(pki.client.key, dir.file("new.key"));
             ASSERT_EQ(rename(dir.file("new.crt").c_str(), cert.c_str()), 0);
             ASSERT_EQ(rename(dir.file("new.key").c_str(), key.c_str()), 0);
         }},
        {"the CA touched", [&] { std::ofstream(ca, std::ios::app) << "\n"; }},
        {"other files named",
         [&] {
             setenv("PKCS11_DAEMON_TLS_CERT", pki.client2.cert.c_str(), 1);
             setenv("PKCS11_DAEMON_TLS_KEY", pki.client2.key.c_str(), 1);
         }},
    };
    for (const Change &c : changes) {
        std::shared_ptr<ClientTls> before = set_up();
        c.make();
        std::shared_ptr<ClientTls> after = set_up();
        EXPECT_NE(after, before) << c.what;
        EXPECT_EQ(set_up(), after) << c.what << ", then nothing more";
    }
    EXPECT_NE(set_up("tls://localhost:7777").get(), set_up("tls://127.0.0.1:7777").get())
        << "another daemon's name is checked with a set-up of its own";
}

} // namespace
