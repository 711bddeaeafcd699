#!/usr/bin/env bash
# The Debian package: lintian finds no error and no warning, every file is in its place with
# its mode, there are no maintainer scripts, and the changelog is at the package's version.
# As root, and when CI=true or RURUZIV_INSTALL_PACKAGE=1 allows it, the package also goes into
# the system: the installed programs run, and `apt-get remove` leaves nothing behind.
# Usage: tests/install/test_package.sh ruruziv3d_VERSION_ARCH.deb
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$1"; exit 1; }

lintian --fail-on error,warning --display-info "$deb"

expected="./usr/bin/ruruziv3d -rwxr-xr-x root/root
./usr/bin/ruruziv3d-cli -rwxr-xr-x root/root
./usr/libexec/ruruziv3d/libruruziv_gui.so -rw-r--r-- root/root
./usr/share/applications/ruruziv3d.desktop -rw-r--r-- root/root
./usr/share/doc/ruruziv3d/changelog.gz -rw-r--r-- root/root
./usr/share/doc/ruruziv3d/copyright -rw-r--r-- root/root
./usr/share/icons/hicolor/scalable/apps/ruruziv3d.svg -rw-r--r-- root/root
./usr/share/man/man1/ruruziv3d-cli.1.gz -rw-r--r-- root/root
./usr/share/man/man1/ruruziv3d.1.gz -rw-r--r-- root/root
./usr/share/metainfo/org.ruruziv.Viewer3D.metainfo.xml -rw-r--r-- root/root
./usr/share/thumbnailers/ruruziv3d.thumbnailer -rw-r--r-- root/root"
actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6, $1, $2 }' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files:
$actual"

# Maintainer scripts (such as ldconfig calls) or conffiles would keep the package known to
# dpkg after removal, in state rc, until purged.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./\(.\)|\1|p' | LC_ALL=C sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "control members: $control"

version=$(dpkg-deb --field "$deb" Version)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/ruruziv3d/changelog.gz | gunzip >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[ "$changelog_version" = "$version" ] || fail "changelog is at $changelog_version, the package at $version"

if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${RURUZIV_INSTALL_PACKAGE:-}" != 1 ]; }; then
  echo "package: ok (not installed into the system: that needs root, and CI=true or RURUZIV_INSTALL_PACKAGE=1)"
  exit 0
fi

status() { dpkg-query -W -f='${db:Status-Abbrev}' ruruziv3d 2>/dev/null || true; }
# Whether dpkg keeps anything of the package: "un" is known only as not installed.
kept() { case "$(status)" in "" | "un ") return 1 ;; esac; }
[ "$(status)" != "ii " ] || fail "ruruziv3d is installed already: remove it before this test replaces and removes it"
trap '! kept || dpkg --purge ruruziv3d >/dev/null; rm -rf "$work"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || fail "apt-get install:
$(cat "$work/apt.log")"
[ "$(status)" = "ii " ] || fail "after apt-get install: dpkg state '$(status)'"

/usr/bin/ruruziv3d-cli --version | grep -q "^ruruziv3d-cli $version\$" || fail "installed ruruziv3d-cli --version"
# GTK is first started in the viewer module: its complaint about the missing display shows that
# the installed launcher found and ran the module.
message=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 /usr/bin/ruruziv3d 2>&1 >/dev/null) && code=0 || code=$?
[[ $code -eq 1 && $message == *"cannot open display"* ]] || fail "installed viewer, exit $code: $message"

apt-get remove -y -q ruruziv3d >"$work/apt.log" 2>&1 || fail "apt-get remove:
$(cat "$work/apt.log")"
! kept || fail "after apt-get remove: dpkg state '$(status)', expected not installed"
for path in $(printf '%s\n' "$expected" | cut -d' ' -f1 | cut -c2-) /usr/libexec/ruruziv3d /usr/share/doc/ruruziv3d; do
  [ ! -e "$path" ] || fail "left after apt-get remove: $path"
done
echo "package: ok (installed, run and removed)"
