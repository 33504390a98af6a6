#!/usr/bin/env bash
# lumo-device-key seen from outside, as the host sees it: only the built binary, and the openssl
# command to check its keys and signatures independently.
#   outside.sh <path to lumo-device-key>
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

failures=0
check() {  # what expected actual
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

# Sends one request; leaves the reply in $out and the exit status in $status.
ask() {
  set +e
  printf '%s' "$1" | "$tool" >reply.json 2>stderr.txt
  status=$?
  set -e
  out=$(cat reply.json)
  check "nothing on standard error for $1" "" "$(cat stderr.txt)"
}

# The value of a string member of the reply, with the escaped slashes undone.
member() { printf '%s' "$out" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | sed 's#\\/#/#g'; }

expect_error() {  # request error-text
  ask "$1"
  check "reply to $1" "{\"error\":\"$2\"}" "$out"
  check "exit status of $1" 2 "$status"
}

# --- available, and unknown members ignored
ask '{"op":"available","extra":1,"blob":null}'
check "available" '{"available":"true"}' "$out"
check "available status" 0 "$status"

# --- create
ask '{"op":"create"}'
check "create status" 0 "$status"
check "reply ends without a newline" "}" "$(tail -c 1 reply.json)"
blob=$(member blob)
spki=$(member spki)
[[ -n "$blob" && -n "$spki" ]] || check "create reply has blob and spki" "blob and spki" "$out"
check "slashes escaped in the reply" "" "$(printf '%s' "$out" | tr -d '\n' | sed 's#\\/##g' | tr -cd '/')"

printf '%s' "$spki" | openssl base64 -d -A >pub.der
openssl pkey -pubin -inform DER -in pub.der -out pub.pem
openssl pkey -pubin -in pub.pem -noout -text >pub.txt
check "public key is on P-256" 1 "$(grep -c 'prime256v1' pub.txt)"
check "spki is the canonical DER" "$(openssl base64 -A <pub.der)" \
  "$(openssl pkey -pubin -in pub.pem -outform DER | openssl base64 -A)"

# --- sign, then verify with openssl
printf 'challenge: 7f3a/+ end.' >message.bin
message=$(openssl base64 -A <message.bin)
ask "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":\"$message\"}"
check "sign status" 0 "$status"
check "sign returns the key's spki" "$spki" "$(member spki)"
printf '%s' "$(member signature)" | openssl base64 -d -A >signature.raw
check "raw signature length" 64 "$(wc -c <signature.raw | tr -d ' ')"

# r||s to the DER form openssl verifies.
hex=$(od -An -v -tx1 signature.raw | tr -d ' \n')
cat >signature.cnf <<EOF
asn1=SEQUENCE:signature
[signature]
r=INTEGER:0x${hex:0:64}
s=INTEGER:0x${hex:64:64}
EOF
openssl asn1parse -genconf signature.cnf -out signature.der -noout
check "verifies with the PEM key" "Verified OK" \
  "$(openssl dgst -sha256 -verify pub.pem -signature signature.der message.bin 2>&1 || true)"
check "verifies with the DER key" "Verified OK" \
  "$(openssl dgst -sha256 -verify pub.der -keyform DER -signature signature.der message.bin 2>&1 || true)"
printf 'challenge: 7f3a/+ enD.' >changed.bin
if openssl dgst -sha256 -verify pub.pem -signature signature.der changed.bin >/dev/null 2>&1; then
  check "a changed message does not verify" "Verification failure" "Verified OK"
fi

# An empty message is still a message.
ask "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":\"\"}"
check "sign of an empty message" 0 "$status"

# --- two creates give unrelated keys
ask '{"op":"create"}'
check "second create status" 0 "$status"
[[ "$(member blob)" != "$blob" && "$(member spki)" != "$spki" ]] || check "second key differs" "different" "same"

# --- refusals: exact text, status 2
expect_error '' malformed
expect_error 'not json' malformed
expect_error '[{"op":"available"}]' malformed
expect_error '"available"' malformed
expect_error '{}' malformed
expect_error '{"op":null}' malformed
expect_error '{"op":1}' malformed
expect_error '{"op":"available","message":7}' malformed
expect_error '{"op":"create","blob":{}}' malformed
expect_error '{"op":"Available"}' unknown-op
expect_error '{"op":""}' unknown-op
expect_error '{"op":"delete"}' unknown-op
expect_error "{\"op\":\"sign\",\"message\":\"$message\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":null,\"message\":\"$message\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"$blob\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":null}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":\"${message:0:8}\\n${message:8}\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":\" $message\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":\"${message%%=*}\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"${blob:0:20}*${blob:21}\",\"message\":\"$message\"}" malformed
expect_error "{\"op\":\"sign\",\"blob\":\"$blob\",\"message\":\"not base64!\"}" malformed

altered="the key was not made by this Secure Enclave or has been altered"
flip() {  # text index: the base64 character at index changed to another one
  local c=${1:$2:1} to=A
  [[ "$c" == A ]] && to=B
  printf '%s' "${1:0:$2}$to${1:$(($2 + 1))}"
}
expect_error "{\"op\":\"sign\",\"blob\":\"$(flip "$blob" 40)\",\"message\":\"$message\"}" "sign: $altered"
expect_error "{\"op\":\"sign\",\"blob\":\"$(flip "$blob" 9)\",\"message\":\"$message\"}" "sign: $altered"
expect_error "{\"op\":\"sign\",\"blob\":\"$(flip "$blob" 85)\",\"message\":\"$message\"}" "sign: $altered"
# The shape of a key from another machine: this blob's header, someone else's sealed key.
foreign=$( (printf '%s' "$blob" | openssl base64 -d -A | head -c 10; openssl rand 60) | openssl base64 -A)
expect_error "{\"op\":\"sign\",\"blob\":\"$foreign\",\"message\":\"$message\"}" "sign: $altered"
short=$(printf '%s' "$blob" | openssl base64 -d -A | head -c 40 | openssl base64 -A)
expect_error "{\"op\":\"sign\",\"blob\":\"$short\",\"message\":\"$message\"}" "sign: the data is not a Secure Enclave key"
expect_error "{\"op\":\"sign\",\"blob\":\"$spki\",\"message\":\"$message\"}" "sign: the data is not a Secure Enclave key"

# --- the tool keeps no files
check "no files left in the working folder" "message.bin" \
  "$(ls | grep -v -e '^reply.json$' -e '^stderr.txt$' -e '^pub\.' -e '^signature\.' -e '^changed.bin$')"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
