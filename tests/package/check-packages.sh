#!/usr/bin/env bash
# Builds the Debian packages from the sources as the README says (a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr and no other flags, then cpack) and checks them: optimised and hardened
# binaries (lintian -I: bindnow, fortify), lintian, their contents, and the systemd unit (systemd-analyze
# verify, and an exposure of at most 5.0 in systemd-analyze security).
#   check-packages.sh SOURCE_DIR WORK_DIR [JOBS]
# WORK_DIR keeps the build between runs, so a second run only rebuilds what changed.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
jobs=${3:-4}
build=$work/build
out=$work/out
mkdir -p "$build"
rm -rf "$out"
mkdir -p "$out"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Nothing but the prefix (and no tests or benchmarks, to keep it short): the build itself must choose an
# optimised, hardened build.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DZARNEX_BUILD_TESTS=OFF -DZARNEX_BUILD_BENCH=OFF \
    >"$out/configure.log"
cmake --build "$build" --parallel "$jobs" >"$out/build.log" || { tail -50 "$out/build.log"; exit 1; }
(cd "$build" && rm -f ./*.deb && cpack -G DEB >"$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
server=$(ls "$build"/zarnexd_*.deb)
client=$(ls "$build"/zarnex-client_*.deb)
ctl=$(ls "$build"/zarnexctl_*.deb)
echo "packages: $(basename "$server") $(basename "$client") $(basename "$ctl")"

# lintian: no error and no warning; the one accepted warning is overridden inside the package with its
# reason (usr/share/lintian/overrides/zarnexd).
if ! lintian --fail-on error,warning "$server" "$client" "$ctl" >"$out/lintian.log" 2>&1; then
    fail "lintian"
fi
grep -v '^running with root privileges' "$out/lintian.log" || true
# The informational tags too: every program optimised, fortified and linked with bindnow.
lintian -I "$server" "$client" "$ctl" >"$out/lintian-info.log" 2>&1 || true
if grep -E 'hardening-no-(bindnow|fortify-functions|relro|pie)' "$out/lintian-info.log"; then
    fail "lintian -I: a program is built without the hardening flags"
fi
for deb in "$server" "$client" "$ctl"; do
    dpkg-deb -x "$deb" "$out/hardening"
done
# lintian says nothing of a program it cannot read; readelf checks bindnow on each dynamically linked one.
for program in "$out"/hardening/usr/bin/*; do
    readelf -d "$program" | grep -q 'NEEDED' || continue
    readelf -d "$program" | grep -q 'BIND_NOW\|FLAGS_1.*NOW' || fail "$(basename "$program") is not linked with bindnow"
done
# Every file of the programs is compiled with the optimiser.
unoptimised=$(grep '"command"' "$build/compile_commands.json" | grep -v -- ' -O2 ' | grep -o '\-o [^ ]*' | head -3 || true)
[ -z "$unoptimised" ] || fail "built without -O2: $unoptimised"

# What each package holds, and nothing of the other's or of the build's.
contents() { dpkg-deb -c "$1" | awk '{ print $1, $6 }'; }
contents "$server" >"$out/server.list"
contents "$client" >"$out/client.list"
contents "$ctl" >"$out/ctl.list"
expect() { # package-list mode path
    grep -qxF -- "$2 ./$3" "$1" || fail "$(basename "$1" .list) package lacks $3 with mode $2"
}
for f in usr/bin/zarnexd usr/bin/zarnexd-supervise; do expect "$out/server.list" -rwxr-xr-x "$f"; done
expect "$out/server.list" -rw-r--r-- usr/lib/systemd/system/zarnexd.service
expect "$out/server.list" -rw-r--r-- usr/lib/sysusers.d/zarnexd.conf
expect "$out/server.list" -rw-r--r-- usr/lib/tmpfiles.d/zarnexd.conf
expect "$out/server.list" -rw-r----- etc/zarnex/zarnexd.conf
for f in usr/share/doc/zarnexd/copyright usr/share/doc/zarnexd/changelog.gz usr/share/man/man1/zarnexd.1.gz; do
    expect "$out/server.list" -rw-r--r-- "$f"
done
expect "$out/ctl.list" -rwxr-xr-x usr/bin/zarnexctl
for f in usr/share/doc/zarnexctl/copyright usr/share/man/man1/zarnexctl.1.gz; do expect "$out/ctl.list" -rw-r--r-- "$f"; done
grep -q ' \./usr/bin/zarnexctl$' "$out/server.list" "$out/client.list" && fail "zarnexctl is in another package too"
for deb in "$server" "$client"; do
    dpkg-deb -f "$deb" Recommends | grep -qw zarnexctl || fail "$(basename "$deb") does not recommend zarnexctl"
done
for f in usr/bin/zarnex-client usr/bin/zarnex-set-password; do expect "$out/client.list" -rwxr-xr-x "$f"; done
for f in usr/share/zarnex/Template/Daily.ini usr/share/zarnex/help/index.html \
    usr/share/doc/zarnex-client/copyright usr/share/man/man1/zarnex-client.1.gz; do
    expect "$out/client.list" -rw-r--r-- "$f"
done
grep -E ' \./(usr/local/|usr/share/zarnex/|usr/bin/zarnex-)' "$out/server.list" && fail "server package holds client or /usr/local files"
grep -E ' \./(usr/local/|usr/bin/zarnexd|usr/lib/systemd)' "$out/client.list" && fail "client package holds server or /usr/local files"
grep -E '_test|_tests|_bench|fuzz_' "$out/server.list" "$out/client.list" && fail "a package holds a test or a benchmark"
dpkg-deb -f "$server" Depends | grep -q 'libsqlite3' || fail "server depends lack the shared libraries dpkg-shlibdeps finds"
dpkg-deb -f "$client" Depends | grep -q 'libqt6widgets6' || fail "client depends lack Qt"
dpkg-deb --ctrl-tarfile "$server" | tar -t | grep -qx './postinst' || fail "server package has no postinst"
dpkg-deb --ctrl-tarfile "$server" | tar -xO ./conffiles | grep -qx /etc/zarnex/zarnexd.conf ||
    fail "the configuration is not a conffile"

# The unit, as the package ships it.
root=$out/root
dpkg-deb -x "$server" "$root"
# zarnexd's own commands, run by root on the machine (sudo zarnexd user add NAME), reach the service's
# data folder through the shipped configuration, not root's home.
grep -qx 'data = /var/lib/zarnexd' "$root/etc/zarnex/zarnexd.conf" ||
    fail "the shipped configuration does not name the service's data folder"
unit=$root/usr/lib/systemd/system/zarnexd.service
# Every program the unit starts is in the package (or is the system's shell).
grep -oE '^Exec[A-Za-z]*=[-+!@:]*[^ ]+' "$unit" | sed -E 's/^[^=]+=[-+!@:]*//' | sort -u | while read -r program; do
    [ "$program" = /bin/sh ] || [ -x "$root$program" ] || fail "the unit starts $program, which the package lacks"
done
grep -E '@[A-Z_]+@' "$unit" && fail "the unit holds an unfilled variable"
# systemd-analyze verify checks that the programs exist: it is given the unit with the package's root
# before their paths, and the package's manual pages for Documentation=.
mkdir -p "$out/verify"
sed "s|=\\([-+!@:]*\\)/usr/|=\\1$root/usr/|g; s|exec /usr/|exec $root/usr/|g" "$unit" >"$out/verify/zarnexd.service"
if ! MANPATH=$root/usr/share/man systemd-analyze verify "$out/verify/zarnexd.service" >"$out/verify.log" 2>&1 ||
    [ -s "$out/verify.log" ]; then
    cat "$out/verify.log"
    fail "systemd-analyze verify"
fi
systemd-analyze security --offline=true --threshold=50 "$unit" >"$out/security.log" 2>&1 || fail "systemd-analyze security above 5.0"
grep -a 'Overall exposure level' "$out/security.log"
# The sandbox must keep these, whatever else changes.
for directive in 'User=zarnex' 'StateDirectory=zarnexd' 'RestartPreventExitStatus=2 3' 'UMask=0077' \
    'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=yes' 'PrivateDevices=yes'; do
    grep -qxF "$directive" "$unit" || fail "the unit lacks $directive"
done
# Jobs run as a user of their own, never as the server's: the unit names it, the package makes it and its
# home, and the server holds only the capabilities that starting and signalling its jobs take.
grep -qE '^ExecStart=.* --run-as zarnex-jobs$' "$unit" || fail "the unit does not run jobs as zarnex-jobs"
for directive in 'CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL' 'AmbientCapabilities=CAP_SETUID CAP_SETGID CAP_KILL' \
    'ReadWritePaths=-/var/lib/zarnexd-jobs' 'LimitCORE=0'; do
    grep -qxF "$directive" "$unit" || fail "the unit lacks $directive"
done
grep -qE '^u zarnex-jobs - .* /var/lib/zarnexd-jobs$' "$root/usr/lib/sysusers.d/zarnexd.conf" ||
    fail "the package does not make the user zarnex-jobs"
grep -qxF 'd /var/lib/zarnexd-jobs 0700 zarnex-jobs zarnex-jobs -' "$root/usr/lib/tmpfiles.d/zarnexd.conf" ||
    fail "the package does not make the jobs' home"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; logs in $out" >&2
    exit 1
fi
echo "packages ok"
