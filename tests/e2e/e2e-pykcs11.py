"""PyKCS11 through the client module, checked against SoftHSM2 loaded in the
same process on the same token: token and mechanism facts, an object made
through the daemon and seen directly, and sessions opened from several
threads at once that sign, digest (in one part and in several) and encrypt
with AES-GCM (IV and additional data), each result compared with SoftHSM2's
own.

PyKCS11 keeps Python's global lock while it calls the module, so the
threads' calls take turns rather than overlap; what overlaps is their
sessions and their multi-part digests, which the client must keep apart.

usage: e2e-pykcs11.py   (E2E_CLIENT, E2E_SOFTHSM, E2E_PIN and
SOFTHSM2_CONF in the environment; the client finds the daemon through
PKCS11_DAEMON_SOCKET)
"""
import hashlib
import os
import sys
import threading
import time

import PyKCS11
from PyKCS11 import LowLevel

THREADS = 8
ROUNDS = 6
TOKEN_LABEL = "trv-e2e"
SESSION_FLAGS = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION


class Side:
    """One way to the token: a loaded module, its slot and a logged-in
    session."""

    def __init__(self, name, module):
        self.name = name
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(module)
        self.slot = token_slot(self.lib)
        self.session = self.open_session()
        self.session.login(os.environ["E2E_PIN"])

    def open_session(self):
        return self.lib.openSession(self.slot, SESSION_FLAGS)

    def find_one(self, session, template):
        found = session.findObjects(template)
        if len(found) != 1:
            raise AssertionError("%s: %d objects match %r" % (self.name, len(found), template))
        return found[0]

    def fixed_keys(self, session):
        rsa = self.find_one(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                      (PyKCS11.CKA_LABEL, "fixed-rsa")])
        aes = self.find_one(session, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                                      (PyKCS11.CKA_LABEL, "fixed-aes")])
        return rsa, aes

    def close(self):
        self.session.logout()
        self.session.closeSession()


def token_slot(lib):
    for slot in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(slot).label.strip() == TOKEN_LABEL:
            return slot
    raise AssertionError("no token labelled " + TOKEN_LABEL)


class Checks:
    """Collects every mismatch, so that one run shows them all."""

    def __init__(self):
        self.failures = []
        self.lock = threading.Lock()

    def equal(self, what, client, direct):
        if client != direct:
            self.fail("%s: client %r, SoftHSM2 %r" % (what, client, direct))

    def fail(self, text):
        with self.lock:
            self.failures.append(text)


def check_token_facts(checks, client, direct):
    """What the token says of itself must reach the client unchanged; the
    session counts are left out, the daemon holding sessions of its own."""
    ci = client.lib.getTokenInfo(client.slot)
    di = direct.lib.getTokenInfo(direct.slot)
    for field in ("label", "manufacturerID", "model", "serialNumber", "flags",
                  "ulMaxPinLen", "ulMinPinLen", "hardwareVersion", "firmwareVersion"):
        checks.equal("token info " + field, getattr(ci, field), getattr(di, field))
    checks.equal("slot info", client.lib.getSlotInfo(client.slot).to_dict(),
                 direct.lib.getSlotInfo(direct.slot).to_dict())
    mechanisms = direct.lib.getMechanismList(direct.slot)
    checks.equal("mechanism list", client.lib.getMechanismList(client.slot), mechanisms)
    for mechanism in mechanisms:
        checks.equal("mechanism info " + mechanism,
                     client.lib.getMechanismInfo(client.slot, mechanism).to_dict(),
                     direct.lib.getMechanismInfo(direct.slot, mechanism).to_dict())


def check_object_through_daemon(checks, client, direct):
    """A token object made through the daemon is on the token itself."""
    value = b"made through the client module"
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
                (PyKCS11.CKA_LABEL, "pykcs11-data"), (PyKCS11.CKA_VALUE, value)]
    made = client.session.createObject(template)
    found = direct.find_one(direct.session, [(PyKCS11.CKA_LABEL, "pykcs11-data")])
    checks.equal("data object value",
                 bytes(client.session.getAttributeValue(made, [PyKCS11.CKA_VALUE])[0]),
                 bytes(direct.session.getAttributeValue(found, [PyKCS11.CKA_VALUE])[0]))
    client.session.destroyObject(made)
    remaining = direct.session.findObjects([(PyKCS11.CKA_LABEL, "pykcs11-data")])
    checks.equal("data object after destroy", len(remaining), 0)


def case_inputs(thread, round_):
    data = ("thread %d round %d: %s" % (thread, round_, "x" * (37 * round_))).encode()
    iv = hashlib.sha256(b"iv" + data).digest()[:12]
    aad = hashlib.sha256(b"aad" + data).digest()[: 5 + round_]
    return data, iv, aad


def gcm(iv, aad):
    return PyKCS11.AES_GCM_Mechanism(iv, aad, 128)


def expected_results(direct):
    """SoftHSM2's own answers for every thread's inputs, computed first and
    in one thread, so that the threads only talk to the client."""
    rsa, aes = direct.fixed_keys(direct.session)
    sign = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
    expected = {}
    for thread in range(THREADS):
        for round_ in range(ROUNDS):
            data, iv, aad = case_inputs(thread, round_)
            expected[thread, round_] = (
                bytes(direct.session.sign(rsa, data, sign)),
                bytes(direct.session.digest(data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256))),
                bytes(direct.session.encrypt(aes, data, gcm(iv, aad))))
    return expected


def multi_part_digest(session, data):
    """Digests in pieces, giving the other threads time to run between
    them."""
    digest = session.digestSession(PyKCS11.Mechanism(PyKCS11.CKM_SHA256))
    for start in range(0, len(data), 16):
        digest.update(data[start:start + 16])
        time.sleep(0)
    return bytes(digest.final())


def run_thread(thread, checks, client, expected, start):
    try:
        start.wait()
        session = client.open_session()
        rsa, aes = client.fixed_keys(session)
        sign = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
        for round_ in range(ROUNDS):
            data, iv, aad = case_inputs(thread, round_)
            want_sig, want_digest, want_sealed = expected[thread, round_]
            where = "thread %d round %d " % (thread, round_)
            checks.equal(where + "signature", bytes(session.sign(rsa, data, sign)), want_sig)
            checks.equal(where + "digest", bytes(session.digest(data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256))),
                         want_digest)
            checks.equal(where + "digest vs hashlib", want_digest, hashlib.sha256(data).digest())
            checks.equal(where + "multi-part digest", multi_part_digest(session, data), want_digest)
            sealed = bytes(session.encrypt(aes, data, gcm(iv, aad)))
            checks.equal(where + "AES-GCM ciphertext", sealed, want_sealed)
            checks.equal(where + "AES-GCM decryption", bytes(session.decrypt(aes, sealed, gcm(iv, aad))), data)
        session.closeSession()
    except Exception as error:  # every thread's failure is reported
        checks.fail("thread %d: %r" % (thread, error))


def check_threads(checks, client, direct):
    expected = expected_results(direct)
    start = threading.Barrier(THREADS)
    threads = [threading.Thread(target=run_thread, args=(n, checks, client, expected, start))
               for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def check_gcm_refusals(checks, client, direct):
    """A changed tag or changed additional data must be refused with the
    same code on both sides."""
    data, iv, aad = case_inputs(99, 1)
    codes = {}
    for side in (client, direct):
        _, aes = side.fixed_keys(side.session)
        sealed = bytes(side.session.encrypt(aes, data, gcm(iv, aad)))
        cases = {"changed tag": (sealed[:-1] + bytes([sealed[-1] ^ 0x01]), aad),
                 "changed additional data": (sealed, aad + b"!")}
        for case, (text, extra) in cases.items():
            try:
                side.session.decrypt(aes, text, gcm(iv, extra))
                codes[side.name, case] = LowLevel.CKR_OK
            except PyKCS11.PyKCS11Error as error:
                codes[side.name, case] = error.value
    for case in ("changed tag", "changed additional data"):
        checks.equal("AES-GCM " + case, codes["client", case], codes["direct", case])
        if codes["direct", case] == LowLevel.CKR_OK:
            checks.fail("AES-GCM %s: SoftHSM2 accepted it" % case)


def main():
    checks = Checks()
    client = Side("client", os.environ["E2E_CLIENT"])
    direct = Side("direct", os.environ["E2E_SOFTHSM"])
    for check in (check_token_facts, check_object_through_daemon, check_threads, check_gcm_refusals):
        before = len(checks.failures)
        check(checks, client, direct)
        print("%s: %s" % ("ok" if len(checks.failures) == before else "FAIL", check.__name__))
    client.close()
    direct.close()
    for failure in checks.failures:
        print("FAIL: " + failure, file=sys.stderr)
    sys.exit(1 if checks.failures else 0)


if __name__ == "__main__":
    main()
