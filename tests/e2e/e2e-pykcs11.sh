#!/usr/bin/env bash
# PyKCS11 through the client module; the script loads SoftHSM2 beside it on
# the served token and compares every answer itself.
source "$(dirname "$0")/e2e-fixture.sh"

e2e_begin
e2e_run threads-sign-digest-gcm e2e_bounded "$E2E_PYTHON" "$E2E_HERE/e2e-pykcs11.py"
e2e_end
