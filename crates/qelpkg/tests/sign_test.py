"""sign, and verify --key: detached Ed25519 signatures of the application digest."""

import json
import os
import shutil
import subprocess
import unittest

from support import Fixtures, ToolTest, run


class Sign(ToolTest):
    def setUp(self):
        super().setUp()
        self.key = self.genpkey("key.pem", "ed25519")
        self.public = self.public_half(self.key, "key.pub.pem")
        self.package = self.scratch("app.qel")
        shutil.copyfile(Fixtures.path("sample.qel"), self.package)
        self.digest = self.ok("digest", self.package).strip()

    def genpkey(self, name, algorithm, *options):
        path = self.scratch(name)
        subprocess.run(["openssl", "genpkey", "-algorithm", algorithm, *options, "-out", path],
                       check=True, capture_output=True)
        os.chmod(path, 0o600)
        return path

    def public_half(self, key, name):
        path = self.scratch(name)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", path],
                       check=True, capture_output=True)
        return path

    def test_sign_then_verify(self):
        self.assertEqual(self.ok("sign", self.package, "--key", self.key),
                         f"signed {self.digest} in {self.package}.sig\n")
        self.assertEqual(self.ok("verify", self.package, "--key", self.public), f"ok {self.digest}\n")
        with open(self.package + ".sig", encoding="ascii") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:4], ["qel-signature version 1", "algorithm ed25519",
                                     "signed qel application digest v1", f"digest {self.digest}"])
        # Another output path, and the JSON forms.
        signature = self.scratch("elsewhere.sig")
        self.assertEqual(self.ok_json("sign", self.package, "--key", self.key, "-o", signature),
                         {"format": 1, "output": signature, "digest": self.digest})
        report = self.ok_json("verify", self.package, "--key", self.public, "--signature", signature)
        self.assertTrue(report["signature_verified"])
        self.assert_no_leftovers(self.work, ["key.pem", "key.pub.pem", "app.qel", "app.qel.sig",
                                             "elsewhere.sig"])

    def test_verify_refuses_what_does_not_hold(self):
        self.ok("sign", self.package, "--key", self.key)
        with open(self.package + ".sig", "rb") as f:
            signature = f.read()
        stranger = self.public_half(self.genpkey("stranger.pem", "ed25519"), "stranger.pub.pem")
        other = self.scratch("other.qel")
        shutil.copyfile(Fixtures.path("other.qel"), other)
        shutil.copyfile(self.package + ".sig", other + ".sig")
        flipped = bytearray(signature)
        flipped[-10] = ord("0") if flipped[-10] != ord("0") else ord("1")
        cases = [
            ("wrong key", self.package, stranger, signature, "does not verify with this public key"),
            ("other package", other, self.public, signature, "is of the application digest"),
            ("flipped signature digit", self.package, self.public, bytes(flipped), "does not verify"),
            ("truncated signature", self.package, self.public, signature[:-1], "has 285 bytes"),
            ("private key given", self.package, self.key, signature, "not an unencrypted PEM public key"),
        ]
        for name, package, key, content, refusal in cases:
            with self.subTest(name):
                path = self.scratch("check.sig")
                with open(path, "wb") as f:
                    f.write(content)
                self.refused("verify", package, "--key", key, "--signature", path, contains=refusal)
        self.refused("verify", self.package, "--key", self.public, "--signature",
                     self.scratch("missing.sig"), contains="No such file or directory")
        self.refused("verify", self.package, "--signature", self.package + ".sig", status=2,
                     contains="--signature needs --key")

    def test_sign_refuses_unsafe_or_wrong_keys(self):
        os.chmod(self.key, 0o644)
        self.refused("sign", self.package, "--key", self.key,
                     contains="the private key is open to other users (mode 0644)")
        self.assertFalse(os.path.exists(self.package + ".sig"))
        self.ok("sign", self.package, "--key", self.key, "--allow-readable-key")
        self.ok("verify", self.package, "--key", self.public)

        rsa = self.genpkey("rsa.pem", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
        self.refused("sign", self.package, "--key", rsa, "-o", self.scratch("rsa.sig"),
                     contains="the private key is an RSA key; signatures need an Ed25519 key")
        self.refused("sign", self.package, "--key", self.public, "--allow-readable-key", "-o",
                     self.scratch("pub.sig"),
                     contains="not an unencrypted PEM private key")
        self.refused("sign", Fixtures.path("invalid.qel"), "--key", self.key, "-o",
                     self.scratch("invalid.sig"), contains="names blob 5")
        for name in ["rsa.sig", "pub.sig", "invalid.sig"]:
            self.assertFalse(os.path.exists(self.scratch(name)))


if __name__ == "__main__":
    unittest.main()
