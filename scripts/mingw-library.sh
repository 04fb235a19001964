# The arguments and the triplets of scripts/build-libpq-mingw.sh and build-libcurl-mingw.sh,
# sourced by both after `cd` to the repository: sets check (yes or no), native32 (yes, no,
# or unknown when it did not matter), triplets (those named, else those that this machine's
# Windows builds use), run_here (the triplets whose --check program Wine runs here) and
# arch_of. Exits on a bad argument, or with --check when no named program can run here.
# shellcheck shell=bash disable=SC2034
check=no
triplets=()
for argument in "$@"; do
  case $argument in
    --check) check=yes ;;
    i686-w64-mingw32 | x86_64-w64-mingw32) triplets+=("$argument") ;;
    *)
      echo "usage: $0 [--check] [i686-w64-mingw32] [x86_64-w64-mingw32]" >&2
      exit 2
      ;;
  esac
done
# shellcheck source=scripts/machine-kind.sh
. scripts/machine-kind.sh
# Asked only when the answer matters: the triplets are not named, or programs are to run.
native32=unknown
if [ "${#triplets[@]}" -eq 0 ] || [ "$check" = yes ]; then
  if runs_32bit_code; then native32=yes; else native32=no; fi
fi
if [ "${#triplets[@]}" -eq 0 ]; then
  triplets=(i686-w64-mingw32)
  [ "$native32" = yes ] || triplets+=(x86_64-w64-mingw32)
fi
arch_of() {  # the word Debian's MinGW-w64 packages use for a triplet's architecture
  case $1 in
    i686-*) echo i686 ;;
    x86_64-*) echo x86-64 ;;
  esac
}
# The check's programs that Wine runs here: a 32-bit one only where the kernel runs 32-bit code.
run_here=()
if [ "$check" = yes ]; then
  for triplet in "${triplets[@]}"; do
    case $triplet in
      x86_64-*) run_here+=("$triplet") ;;
      i686-*) [ "$native32" = no ] || run_here+=("$triplet") ;;
    esac
  done
  if [ "${#run_here[@]}" -eq 0 ]; then
    echo "this kernel runs no 32-bit code: name x86_64-w64-mingw32 too, for a program" \
      "that Wine runs here" >&2
    exit 1
  fi
fi
