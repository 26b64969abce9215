#!/usr/bin/env bash
# PyKCS11 through the client module.  The main script loads SoftHSM2 beside
# the client on the served token and compares every answer itself; the
# abandoned-login check runs on both sides and compares what they print.
source "$(dirname "$0")/e2e-fixture.sh"

abandoned_login() {
    e2e_bounded "$E2E_PYTHON" "$E2E_HERE/e2e-abandoned-login.py" "$E2E_MODULE"
}

e2e_begin
e2e_run threads-sign-digest-gcm e2e_bounded "$E2E_PYTHON" "$E2E_HERE/e2e-pykcs11.py"
e2e_step abandoned-login abandoned_login
e2e_end
