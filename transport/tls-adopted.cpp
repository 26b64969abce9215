/* A tls:// connection whose handshake the handshake process made: the
 * worker serves its records itself with the keys handed on. */
#include "tls-server.h"

#include "tls-records.h"
#include "trv-log.h"

#include <errno.h>
#include <new>
#include <string.h>

namespace {

// Serves a connection through the record layer: one records object, freed with the connection,
// holds the keys, sequence numbers and buffers that reads, spins and writes share.
struct AdoptedConnection final : TrvTlsConnection {
    TrvTlsRecords *records = nullptr;

    ~AdoptedConnection() override { trv_tls_records_free(records); }

    int read(unsigned char *data, size_t len, int64_t deadline, bool *late) override
    {
        return trv_tls_records_read(records, data, len, deadline, late);
    }

    void spin(TrvSpinWait &wait) override
    {
        // A record that has only partly arrived does not count as buffered, so the wait still
        // spins for more of it.
        if (!wait.spinning() || trv_tls_records_buffered(records))
            return;
        // A closed or failed socket looks like no data here; the read that follows reports it.
        while (!trv_tls_records_fill_now(records) && wait.again()) {
        }
    }

    int write(const struct iovec *iov, int count, int stall_ms) override
    {
        if (trv_tls_records_write(records, iov, count, stall_ms))
            return 1;
        // EPROTO is left out because the record layer has warned before setting it.
        if (errno == ETIMEDOUT)
            trv_rpc_write_stalled();
        else if (errno != EPIPE && errno != ECONNRESET && errno != EPROTO)
            trv_rpc_warn("couldn't send data: %s", strerror(errno));
        return 0;
    }
};

} // namespace

TrvTlsConnection *trv_rpc_tls_adopt(int fd, const TrvTlsKeys &keys)
{
    AdoptedConnection *c = new (std::nothrow) AdoptedConnection;
    if (!c) {
        trv_rpc_warn("out of memory");
        return nullptr;
    }
    // Neither a failure here nor freeing the records closes `fd`.
    c->records = trv_tls_records_new(fd, keys);
    if (!c->records) {
        // `records` is null here, which the destructor's free accepts.
        delete c;
        return nullptr;
    }
    return c;
}
