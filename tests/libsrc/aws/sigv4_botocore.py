#!/usr/bin/python3
"""Prints the Authorization value botocore's SigV4Auth gives a PUT with the
four signed headers of the camera's object client and an unsigned payload.
Arguments: url host amz_date region access_key secret token tagging."""
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

url, host, amz_date, region, key, secret, token, tagging = sys.argv[1:9]
req = AWSRequest(method="PUT", url=url, headers={
    "host": host, "x-amz-date": amz_date, "x-amz-security-token": token, "x-amz-tagging": tagging})
req.context["timestamp"] = amz_date
req.context["payload_signing_enabled"] = False  # UNSIGNED-PAYLOAD over https
auth = SigV4Auth(Credentials(key, secret, token), "s3", region)
canonical = auth.canonical_request(req)
assert canonical.endswith("\nUNSIGNED-PAYLOAD"), canonical
signature = auth.signature(auth.string_to_sign(req, canonical), req)
scope = auth.credential_scope(req)
print("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
    key, scope, auth.signed_headers(auth.headers_to_sign(req)), signature))
