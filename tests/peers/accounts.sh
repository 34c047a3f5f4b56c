#!/bin/bash
# The system accounts the test peers log in as. Each peer start calls peer_account for
# its accounts, so whatever an earlier run (with another state folder) or another program
# left behind under the same name, the account ends up pointing at this run's state:
#   peer_account USER HOME   - USER exists, has HOME as its home folder (created and owned
#                              by USER), a shell PAM accepts (/bin/bash) and no expiry date.
# Passwords are set by each peer after this (chpasswd also unlocks a locked account).
peer_account() {
  local user=$1 home=$2 entry
  id "$user" >/dev/null 2>&1 || useradd -M -d "$home" -s /bin/bash "$user" || return 1
  entry=$(getent passwd "$user")
  [ "$(cut -d: -f6 <<<"$entry")" = "$home" ] || usermod -d "$home" "$user" || return 1
  [ "$(cut -d: -f7 <<<"$entry")" = /bin/bash ] || usermod -s /bin/bash "$user" || return 1
  chage -E -1 "$user" 2>/dev/null || true
  mkdir -p "$home" && chown "$user:" "$home"
}
