/*
 * Every way a request's header can fail to parse (its call identifier, its
 * signature, its length past the wire's limit), and the check that the
 * daemon closes the connection on each without a byte of response and
 * with the case's warning.  The process suites run the table in both
 * isolations, the reliability suites on both modules.
 */
#ifndef TRV_HEADER_FAILURES_H
#define TRV_HEADER_FAILURES_H

#include "test-daemon.h"
#include "trv-wire.h"

#include <string>
#include <vector>

namespace trv_test {

struct HeaderFailure {
    const char *what;
    /* What is sent after the application identifier. */
    trv_wire::Bytes raw;
    /* The warning's text after "WARNING: ". */
    std::string warning;
};

const std::vector<HeaderFailure> &header_failures();

/* Sends `raw` on a connection of its own after the identifier and expects
 * the connection to close without a byte of response, with the warning
 * "WARNING: <warning>" logged once more (a GoogleTest failure otherwise). */
void expect_refused(TestDaemon &daemon, const std::string &what, const trv_wire::Bytes &raw,
                    const std::string &warning);

} // namespace trv_test

#endif
