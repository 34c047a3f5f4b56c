#!/usr/bin/env bash
# The Debian package end to end: builds the .deb from an existing build (package.sh
# --no-build), installs it with dpkg into a fresh temporary root, checks the files, the
# account, the configuration directory and the enabled unit, verifies the unit with
# systemd-analyze, starts `ombrix serve` the way the unit does and checks that it
# answers over TLS, reports READY=1 and pings the watchdog, stops it (STOPPING=1), and
# purges the package with and without the operator's request to drop the configuration.
#
# Without a container or debootstrap here, the root is an empty folder with a minimal
# account database (root only, as base-passwd gives), and dpkg runs the maintainer
# scripts without a chroot (--force-script-chrootless; they honour DPKG_ROOT) and
# ignores the dependencies the empty root lacks (--force-depends). The program runs
# from the root's /usr/bin with the host's libraries; the unit's sandbox directives are
# checked by systemd-analyze, not applied (no systemd manages the process here).
#
# Usage: package_test.sh SOURCE_DIR BUILD_DIR. Exit 77 (skipped) when not root.
set -euo pipefail
src=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing into a root needs root"
  exit 77
fi
for tool in dpkg cpack systemd-analyze setpriv curl python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

work=$(mktemp -d /tmp/ombrix-package-test.XXXXXX)
chmod 0755 "$work"  # the service account walks through it
server=
reader=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "$reader" ] && kill "$reader" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || fail "$what"
}

# 1. The package, with a UI folder of its own (building the real UI is the UI's test).
mkdir -p "$work/ui/assets"
printf '<!doctype html><title>Ombrix package test</title>\n' >"$work/ui/index.html"
printf 'body{}\n' >"$work/ui/assets/app.css"
deb=$(bash "$src/scripts/package.sh" --build-dir "$build" --no-build --output "$work/out" --ui "$work/ui" |
  tail -n 1)
[ -f "$deb" ] || fail "no package was made"
fields=$(dpkg-deb -f "$deb" Package Depends)
echo "$fields"
for dep in libmozjs-102-0 libssl3 libsystemd0 libcurl4 adduser init-system-helpers; do
  grep -q "$dep" <<<"$fields" || fail "Depends lacks $dep"
done

# 2. A fresh root: the dpkg database and the base account files only.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

# 3. What landed.
for f in usr/bin/ombrix usr/share/ombrix/manage/index.html usr/share/ombrix/ombrix.yaml \
  usr/lib/systemd/system/ombrix.service usr/lib/sysusers.d/ombrix.conf \
  usr/share/bash-completion/completions/ombrix usr/share/zsh/vendor-completions/_ombrix \
  usr/share/man/man1/ombrix.1.gz usr/share/man/man1/ombrix-run.1.gz usr/share/man/man1/ombrix-serve.1.gz \
  usr/share/man/man1/ombrix-start.1.gz usr/share/man/man1/ombrix-info.1.gz; do
  [ -s "$root/$f" ] || fail "missing /$f"
done
check "the completion script parses" bash -n "$root/usr/share/bash-completion/completions/ombrix"
uid=$(awk -F: '$1 == "ombrix" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "ombrix" { print $3 }' "$root/etc/group")
[ -n "$uid" ] && [ -n "$gid" ] && [ "$uid" -lt 1000 ] || fail "no system account ombrix: $(cat "$root/etc/passwd")"
config="$root/etc/xdg/Quendrall/OMBRIXv1"
[ "$(stat -c '%u:%g %a' "$config")" = "$uid:$gid 750" ] || fail "config dir: $(stat -c '%u:%g %a' "$config")"
[ "$(stat -c '%u:%g %a' "$config/.ombrix.yaml")" = "0:$gid 640" ] || fail "default configuration file"
[ -L "$root/etc/systemd/system/multi-user.target.wants/ombrix.service" ] || fail "the unit is not enabled"

# 4. The unit, as systemd reads it (the targets it refers to come from the host; the
# man pages of Documentation= from the root).
mkdir -p "$root/lib/systemd/system"
cp -a /lib/systemd/system/*.target /lib/systemd/system/*.slice "$root/lib/systemd/system/"
verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" ombrix.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

# 5. Start it as the unit does: its ExecStart, User/Group, Environment and
# NoNewPrivileges, a notification socket in place of systemd's, the watchdog at 2 s,
# paths below the root, and a free port instead of the default.
unit="$root/usr/lib/systemd/system/ombrix.service"
value() { sed -n "s/^$1=//p" "$unit"; }
[ "$(value Type)" = notify ] || fail "Type"
[ "$(value User)" = ombrix ] && [ "$(value Group)" = ombrix ] || fail "User/Group"
[ "$(value NoNewPrivileges)" = yes ] || fail "NoNewPrivileges"
[ "$(value ReadWritePaths)" = /etc/xdg/Quendrall/OMBRIXv1 ] || fail "ReadWritePaths"
exec_start=$(value ExecStart)
xdg=$(value Environment | sed -n 's/^XDG_CONFIG_DIRS=//p')
[ "$exec_start" = "/usr/bin/ombrix serve" ] && [ "$xdg" = /etc/xdg ] || fail "ExecStart/Environment"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

notify="$work/notify.sock"
python3 - "$notify" "$work/notify.log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode().replace("\n", " ") + "\n")
PY
reader=$!
for _ in $(seq 50); do [ -S "$notify" ] && break; sleep 0.1; done
chmod 0777 "$notify"
# WATCHDOG_PID names the service's own process, as systemd sets it: setpriv keeps the
# shell's process ID through exec.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NOTIFY_SOCKET="$notify" WATCHDOG_USEC=2000000 \
  XDG_CONFIG_DIRS="$root$xdg" ZELQO_PORT="$port" \
  sh -c 'export WATCHDOG_PID=$$; exec setpriv --reuid="$0" --regid="$1" --clear-groups --no-new-privs "$2" serve' \
  "$uid" "$gid" "$root${exec_start% serve}" >"$work/serve.out" 2>&1 &
server=$!

for _ in $(seq 200); do grep -q '^READY=1' "$work/notify.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^READY=1 STATUS=Serving on 127.0.0.1:'"$port" "$work/notify.log" ||
  fail "no READY=1: $(cat "$work/notify.log" "$work/serve.out" 2>/dev/null)"
cert="$config/certs/server.crt"
grep -q "created a self-signed certificate .* in $cert with its key in $config/certs/server.key" "$work/serve.out" ||
  fail "no line about the new certificate: $(cat "$work/serve.out")"
[ "$(stat -c '%u %a' "$config/certs/server.key")" = "$uid 600" ] || fail "key file owner or mode"
answer=$(curl -sS --cacert "$cert" "https://127.0.0.1:$port/init") || fail "TLS request"
grep -q '"initialized":false' <<<"$answer" || fail "GET /init answered: $answer"
curl -sS --cacert "$cert" "https://localhost:$port/manage/" | cmp -s - "$work/ui/index.html" ||
  fail "the installed UI is not served at /manage/"
curl -sS --cacert "$cert" "https://localhost:$port/manage/assets/app.css" | cmp -s - "$work/ui/assets/app.css" ||
  fail "the installed UI's assets are not served"
sleep 2.5
pings=$(grep -c '^WATCHDOG=1' "$work/notify.log" || true)
[ "$pings" -ge 2 ] || fail "only $pings watchdog pings in 2.5 s"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
[ "$status" -eq 0 ] || fail "serve exited with $status: $(cat "$work/serve.out")"
grep -q '^STOPPING=1' "$work/notify.log" || fail "no STOPPING=1"
# The certificate is not made again at the next start.
before=$(sha256sum "$cert")

# 6. Purge keeps the configuration directory unless asked to remove it.
dpkg_root --purge ombrix >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e "$root/usr/bin/ombrix" ] || fail "purge left the program"
[ "$(sha256sum "$cert")" = "$before" ] || fail "purge touched the configuration directory"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/ombrix.service" ] || fail "purge left the unit enabled"
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "reinstall"; }
[ "$(sha256sum "$cert")" = "$before" ] || fail "reinstalling replaced the certificate"
OMBRIX_PURGE_CONFIG=yes dpkg_root --purge ombrix >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e "$config" ] || fail "OMBRIX_PURGE_CONFIG=yes kept the configuration directory"
cat "$work/notify.log"
echo "package test passed"
