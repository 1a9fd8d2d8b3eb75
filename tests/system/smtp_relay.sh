#!/bin/bash
# The provider, for the system tests: one SMTP session on standard input and
# output (socat runs one per connection), every mail accepted and kept as a
# file in DIR.
#   smtp_relay.sh DIR
dir=$1
r() { printf '%s\r\n' "$1"; }
r "220 relay ready"
while IFS= read -r line; do
  line=${line%$'\r'}
  case ${line^^} in
    EHLO* | HELO*) r "250 relay" ;;
    MAIL* | RCPT* | RSET* | NOOP*) r "250 ok" ;;
    DATA*)
      r "354 go on"
      f=$(mktemp "$dir/mail.XXXXXX")
      while IFS= read -r l; do l=${l%$'\r'}; [ "$l" = . ] && break; printf '%s\n' "$l" >>"$f"; done
      r "250 accepted" ;;
    QUIT*) r "221 bye"; exit 0 ;;
    *) r "502 not here" ;;
  esac
done
