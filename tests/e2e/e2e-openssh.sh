#!/usr/bin/env bash
# OpenSSH through the client module: ssh-keygen -D lists the token's public
# keys as it does on SoftHSM2 directly, the fixed key's being the one the
# token was given; an ssh-agent allowed the client module with -P takes the
# token's keys with ssh-add -s (the PIN from an askpass program that prints
# it from the environment) and signs with them on the token.
source "$(dirname "$0")/e2e-fixture.sh"
e2e_require ssh-keygen ssh-agent ssh-add

# The agent runs in the background; it is ended with the test.
SSH_AGENT_PID=
trap '[ -z "$SSH_AGENT_PID" ] || kill "$SSH_AGENT_PID" 2>/dev/null; e2e_cleanup' EXIT

# ssh-agent loads the module in its helper, which gets the agent's
# environment: started on the client side, it reaches the daemon.  It
# refuses modules outside its allow-list, which holds the client alone.
start_agent() {
    ssh-agent -s -a "$E2E_TMP/agent.sock" -P "$(realpath "$E2E_MODULE")" >"$E2E_TMP/agent.env"
}

# ssh-add asks this program for the PIN.
write_askpass() {
    cat >"$E2E_TMP/askpass" <<'EOF'
#!/bin/sh
printf '%s\n' "$E2E_PIN"
EOF
    chmod 700 "$E2E_TMP/askpass"
}

# The agent's keys are the token's, and one signs: ssh-keygen -Y sign hands
# the signature to the agent, which makes it on the token; it is checked
# with the public key that ssh-keygen -D read on SoftHSM2 directly.
add_and_sign() {
    SSH_ASKPASS=$E2E_TMP/askpass SSH_ASKPASS_REQUIRE=force e2e_bounded ssh-add -s "$E2E_MODULE" &&
        e2e_bounded ssh-add -L >agent-keys.pub &&
        cmp agent-keys.pub "$E2E_TMP/direct/list-public-keys.stdout" &&
        grep ' fixed-rsa$' "$E2E_TMP/direct/list-public-keys.stdout" >fixed-rsa.pub &&
        printf 'data the agent signs\n' >data.txt &&
        e2e_bounded ssh-keygen -Y sign -f fixed-rsa.pub -n file data.txt &&
        e2e_bounded ssh-keygen -Y check-novalidate -f fixed-rsa.pub -n file -s data.txt.sig <data.txt &&
        e2e_bounded ssh-add -e "$E2E_MODULE" &&
        no_identities
}

# ssh-add -L: status 1 for an agent without keys, 2 for none reached.
no_identities() {
    local rc=0
    e2e_bounded ssh-add -L || rc=$?
    [ "$rc" -eq 1 ]
}

list_public_keys() { e2e_bounded ssh-keygen -D "$E2E_MODULE"; }

e2e_begin

e2e_step list-public-keys list_public_keys
# The fixed key, as OpenSSH derives it from the key file the token got.
ssh-keygen -y -f "$E2E_TMP/keys/rsa.pem" | cut -d' ' -f1,2 >"$E2E_TMP/fixed-rsa.expected"
if ! grep ' fixed-rsa$' "$E2E_TMP/client/list-public-keys.stdout" | cut -d' ' -f1,2 |
    cmp -s - "$E2E_TMP/fixed-rsa.expected"; then
    e2e_fail "ssh-keygen -D does not show the fixed key as the token was given it"
fi

write_askpass
e2e_on client start_agent
# shellcheck disable=SC1091
source "$E2E_TMP/agent.env" >/dev/null
export SSH_AUTH_SOCK SSH_AGENT_PID
e2e_run agent-add-and-sign add_and_sign

e2e_end
