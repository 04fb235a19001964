#!/usr/bin/env bash
# Builds the Debian package pelmora_VERSION_ARCH.deb into OUTDIR (default build-packages/)
# and checks it with lintian. The package is built with debhelper from packaging/debian on a
# copy of the tree (kept in OUTDIR/src, so that a second run rebuilds only what changed);
# its version is the project's, from CMakeLists.txt.
# Usage: scripts/build-packages.sh [OUTDIR]
#        PELMORA_WERROR=ON scripts/build-packages.sh   (warnings as errors, as the test command)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-packages}"

scripts/install-deps.sh build
scripts/install-deps.sh --packages debhelper lintian

version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || {
  echo "build-packages: no version in CMakeLists.txt's project()" >&2
  exit 1
}
mkdir -p "$out"
out="$(cd "$out" && pwd)"
src="$out/src"

# The copy: the tracked and new files of a git checkout (not those of OUTDIR), or the whole
# tree otherwise. Files keep their times, so the build folder inside the copy, kept from the
# last run, rebuilds only what changed; files gone from the tree are gone from the copy.
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name build-deb -exec rm -rf {} +
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  inside=$(realpath --relative-to=. "$out")
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    { grep -zv -- "^$inside/" || true; } |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$src"
fi
rm -rf "$src/debian"
cp -a packaging/debian "$src/debian"

# The Debian changelog is made from the project's version; the project's own changelog
# (CHANGELOG.md) is what the package carries for its readers.
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<CHANGES
pelmora ($version) unstable; urgency=medium

  * Release $version; the changes are in /usr/share/doc/pelmora/changelog.gz.

 -- Pelmora maintainers <maintainers@pelmora.example.org>  $date
CHANGES

rm -f "$out"/pelmora_*.deb "$out"/pelmora_*.changes "$out"/pelmora_*.buildinfo
(cd "$src" && PELMORA_WERROR="${PELMORA_WERROR:-OFF}" \
  dpkg-buildpackage --build=binary --no-sign --no-pre-clean -j"$(nproc)")
deb=$(ls "$out"/pelmora_"$version"_*.deb)
lintian --fail-on error "$deb"
echo "Built $deb"
