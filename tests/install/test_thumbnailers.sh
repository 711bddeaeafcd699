#!/usr/bin/env bash
# The packaged thumbnailer as file managers run it: GNOME's thumbnail factory (under
# bubblewrap, as Nautilus runs thumbnailers) and tumbler over D-Bus (as Thunar asks for
# thumbnails), on every model of a folder and on copies named by their content alone. Both
# read /usr/share/thumbnailers, so the package is installed for the run and purged after it:
# only as root with CI=true or RURUZIV_INSTALL_PACKAGE=1, and only where no ruruziv3d is
# installed yet. Elsewhere it says it is skipped.
# Usage: tests/install/test_thumbnailers.sh PACKAGE.deb MODELS [PICTURES]
#   PICTURES: a folder that gets each service's thumbnails and a contact sheet of them
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PACKAGE.deb MODELS [PICTURES]" >&2; exit 2; }
deb=$(realpath "$1") models=$2 pictures=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "thumbnailers: skipped: $1"; exit 0; }

if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${RURUZIV_INSTALL_PACKAGE:-}" != 1 ]; }; then
  skip "it installs the package into /usr, which needs root, and CI=true or RURUZIV_INSTALL_PACKAGE=1"
fi
if dpkg-query -W -f='${db:Status-Abbrev}\n' ruruziv3d 2>/dev/null | grep -qv '^un' || [ -e /usr/bin/ruruziv3d-cli ]; then
  skip "ruruziv3d is installed already; it is left as it is"
fi

work=$(mktemp -d)
chmod 755 "$work"  # the sandbox reads the models as they are
trap 'dpkg --purge ruruziv3d >/dev/null || echo "thumbnailers: could not purge the package" >&2; rm -rf "$work"' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }

# The models, and copies that only their content names: shared-mime-info calls a file that
# begins with "solid" model/stl, and one with "mtllib " in its first 256 bytes model/obj,
# whatever the name.
mkdir "$work/models"
find "$models" -maxdepth 1 -type f \( -iname '*.stl' -o -iname '*.obj' \) -exec cp {} "$work/models/" \;
for model in "$work"/models/*.stl; do
  [ "$(head -c 5 "$model")" = solid ] || continue
  cp "$model" "$work/models/part.stla"
  cp "$model" "$work/models/no-extension"
  break
done
for model in "$work"/models/*.obj; do
  [[ $(head -c 256 "$model") == *'mtllib '* ]] || continue
  cp "$model" "$work/models/mesh.3d"
  break
done

# What each service must make: a thumbnail exactly where the installed program makes one.
for model in "$work"/models/*; do
  if /usr/bin/ruruziv3d-cli thumbnail -s 128 "$model" "$work/direct.png" 2>/dev/null; then basename "$model"; fi
done >"$work/expected"
rm -f "$work/direct.png"
echo "thumbnailers: $(wc -l <"$work/expected") of $(find "$work/models" -type f | wc -l) files give a thumbnail"

status=0
run() {  # SERVICE COMMAND...: the service's run in a home of its own
  local service=$1
  shift
  mkdir -p "$work/home-$service" ${pictures:+"$pictures/$service"}
  HOME="$work/home-$service" XDG_CACHE_HOME="$work/home-$service/.cache" "$@" /usr/bin/python3 \
    "$here/thumbnailers.py" "$service" "$work/models" "$work/expected" ${pictures:+"$pictures/$service"} || status=1
  if [ -n "$pictures" ] && ls "$pictures/$service"/*.png >/dev/null 2>&1; then
    montage -background '#d8d8d8' -font DejaVu-Sans -pointsize 8 -label '%t' "$pictures/$service"/*.png \
      -tile 6x -geometry 128x128+24+6 "$pictures/contact-$service.png"
  fi
}

if bwrap --unshare-all --die-with-parent --ro-bind /usr /usr --symlink usr/lib64 /lib64 --symlink usr/lib /lib \
  /usr/bin/true 2>/dev/null; then
  run gnome
else
  echo "thumbnailers: skipped GNOME's thumbnail factory: bubblewrap cannot make its sandbox here"
fi
run tumbler dbus-run-session --
[ "$status" -eq 0 ] && echo "thumbnailers: ok"
exit "$status"
