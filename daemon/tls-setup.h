/*
 * tls:// in the daemon's processes.  The main process (or the one process
 * of shared mode) checks the certificate, key and CA files at start-up and
 * warns about a key file that other users may read; the process that
 * makes the handshakes (the handshake process under application isolation,
 * or the one process of shared mode) loads them.
 */
#ifndef TRV_DAEMON_TLS_H
#define TRV_DAEMON_TLS_H

#include "settings.h"

/* Whether the daemon serves tls://. */
bool daemon_tls_wanted(const DaemonSettings &settings);

/* Start-up checks; false after the reason was written to standard
 * error. */
bool daemon_tls_prepare(const DaemonSettings &settings);

/* This process serves TLS (when the daemon does): the one process of
 * shared mode its connections whole, the handshake process of application
 * isolation their handshakes only.  False after the reason. */
bool daemon_tls_serve_here(const DaemonSettings &settings, bool handshakes_only);

#endif
