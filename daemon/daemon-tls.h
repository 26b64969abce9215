/*
 * tls:// in the daemon's processes.  The main process (or the one process
 * of shared mode) checks the certificate, key and CA files at start-up,
 * warns about a key file that other users may read, and makes the session
 * ticket keys once; each worker receives those keys as the first message
 * on its control channel (never in its arguments or environment), so that
 * a ticket issued by one worker resumes at any other.
 */
#ifndef TRV_DAEMON_TLS_H
#define TRV_DAEMON_TLS_H

#include "daemon-settings.h"

/* Whether the daemon serves tls://. */
bool daemon_tls_wanted(const DaemonSettings &settings);

/* Start-up checks and the ticket keys; false after the reason was written
 * to standard error. */
bool daemon_tls_prepare(const DaemonSettings &settings);

/* Shared mode: this process serves TLS.  False after the reason. */
bool daemon_tls_serve_here(const DaemonSettings &settings);

/* The main process: gives a new worker the ticket keys. */
bool daemon_tls_send_keys(int channel);

/* A worker: takes the ticket keys from the channel and serves TLS, each
 * connection with its application's certificate.  False after the
 * reason. */
bool daemon_tls_start_worker(const DaemonSettings &settings, int channel);

#endif
