#!/usr/bin/env bash
# Signs a release executable for `velt-connect update`: writes BINARY.sig,
# the raw 64-byte Ed25519 signature of the whole file, to be published next
# to BINARY in the registry. Only programs built with the matching public key
# (printed at the end) install it.
#   scripts/sign-release.sh BINARY PRIVATE_KEY.pem
# Making a release key pair once:
#   openssl genpkey -algorithm ed25519 -out release-key.pem
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY PRIVATE_KEY.pem" >&2
  exit 2
fi
binary=$1
key=$2
sig="$binary.sig"
if [ ! -f "$binary" ]; then
  echo "$0: $binary: not a file" >&2
  exit 1
fi

# The signature appears under its name only once it is whole and checked.
trap 'rm -f "$sig.part"' EXIT
# -rawin: Ed25519 signs the bytes themselves, not a digest made beforehand.
openssl pkeyutl -sign -rawin -inkey "$key" -in "$binary" -out "$sig.part"
if [ "$(wc -c < "$sig.part")" -ne 64 ]; then
  echo "$0: $key is not an Ed25519 private key" >&2
  exit 1
fi
public=$(openssl pkey -in "$key" -pubout | sed '/-----/d' | tr -d '\n')
openssl pkeyutl -verify -rawin -pubin \
  -inkey <(openssl pkey -in "$key" -pubout) \
  -in "$binary" -sigfile "$sig.part" >/dev/null
mv "$sig.part" "$sig"

echo "Signed $binary with the Ed25519 key in $key"
echo "Wrote $sig"
echo "Programs built with -DVELT_UPDATE_PUBLIC_KEY=$public accept it"
