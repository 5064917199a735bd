#!/usr/bin/env python3
"""The connector's answer to a challenge, from Python's own hmac module: HMAC-SHA256 keyed with the
token over "TALVORA connector " and the challenge. Prints the golden value of the routes test.

    python3 tools/gen_connector_proof_golden.py [token] [challenge]
"""
import hashlib
import hmac
import sys

token = sys.argv[1] if len(sys.argv) > 1 else "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
challenge = sys.argv[2] if len(sys.argv) > 2 else "00112233445566778899aabbccddeeff" * 2
print(hmac.new(token.encode(), ("TALVORA connector " + challenge).encode(), hashlib.sha256).hexdigest())
