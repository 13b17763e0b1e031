#!/usr/bin/env bash
# Makes a throwaway code-signing certificate for the tests of the signing
# step: a self-signed certificate (CERT.pem, the trust anchor to verify
# against) and the same with its key as PKCS#12 (CERT.p12), protected by
# PASSWORD. Never for a release.
#   make_test_certificate.sh DIR NAME PASSWORD
set -euo pipefail
dir=$1 name=$2 password=$3
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zorvalt test signer $name" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$dir/$name.key" -out "$dir/$name.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$dir/$name.key" -in "$dir/$name.pem" -out "$dir/$name.p12" \
    -passout "pass:$password"
rm "$dir/$name.key"
