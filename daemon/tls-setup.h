/*
 * tls:// in the daemon's processes.  The main process (or the one process
 * of shared mode) checks the certificate, key and CA files at start-up and
 * warns about a key file that other users may read; every process that
 * serves connections (each worker, or the one process of shared mode)
 * loads them for its handshakes.
 */
#ifndef TRV_DAEMON_TLS_H
#define TRV_DAEMON_TLS_H

#include "settings.h"

/* Whether the daemon serves tls://. */
bool daemon_tls_wanted(const DaemonSettings &settings);

/* Start-up checks; false after the reason was written to standard
 * error. */
bool daemon_tls_prepare(const DaemonSettings &settings);

/* This process serves TLS (when the daemon does); in a worker each
 * connection with its application's certificate.  False after the
 * reason. */
bool daemon_tls_serve_here(const DaemonSettings &settings, bool worker);

#endif
