"""Takes decryption and unwrapping away from a token's RSA private keys of
one label, which pkcs11-tool cannot do when it imports them: SoftHSM2 lets
every private key decrypt unless told otherwise.

usage: e2e-sign-only.py MODULE LABEL   (the user PIN in E2E_PIN)
"""
import os
import sys

import PyKCS11


def main():
    module, label = sys.argv[1:3]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(os.environ["E2E_PIN"])
    keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                                (PyKCS11.CKA_LABEL, label)])
    if not keys:
        sys.exit("no RSA private key labelled %s" % label)
    for key in keys:
        session.setAttributeValue(key, [(PyKCS11.CKA_DECRYPT, PyKCS11.CK_FALSE),
                                        (PyKCS11.CKA_UNWRAP, PyKCS11.CK_FALSE)])
    session.logout()
    session.closeSession()


if __name__ == "__main__":
    main()
