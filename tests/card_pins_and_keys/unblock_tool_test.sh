#!/bin/sh
# vtoken-unblock against the openssl command line's AES-256-CMAC.
set -eu
tool=$1
key=$(printf 'AA%.0s' $(seq 32))
for ch in 0011223344556677 00112233445566778899AABBCCDDEEFF 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F; do
  got=$(VTOKEN_UNBLOCK_KEY=$key "$tool" "$ch")
  want=$(echo "$ch" | xxd -r -p | openssl mac -cipher AES-256-CBC -macopt "hexkey:$key" CMAC)
  [ "$got" = "$want" ] || { echo "challenge $ch: got $got, want $want"; exit 1; }
done
# Bad input is refused.
if VTOKEN_UNBLOCK_KEY=$key "$tool" 0011 2>/dev/null; then echo "short challenge accepted"; exit 1; fi
if VTOKEN_UNBLOCK_KEY=AA "$tool" 0011223344556677 2>/dev/null; then echo "short key accepted"; exit 1; fi
echo ok
