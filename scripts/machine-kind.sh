#!/usr/bin/env bash
# What kind of machine the Windows programs are built and tested on, asked the same way by
# every script that builds or runs them (sourced), or on its own: prints yes when 32-bit x86
# programs run natively here, no otherwise.
#
# Kernels differ: some run 32-bit code, some refuse it (booted with ia32_emulation=off, or
# built without it). Where 32-bit code runs, 32-bit Wine runs the programs that operators
# install (i686) natively; where it does not, the 64-bit build of the same sources is what
# Wine runs, and the 32-bit programs run under user-mode emulation (scripts/test-i686.sh).
#
# Environment:
#   PELMORA_FORCE_32BIT=yes|no  takes that answer instead of asking the kernel, to see what
#                               the scripts do on the other kind of machine (with
#                               PELMORA_PLAN=1, since a kernel that refuses 32-bit code
#                               still refuses it);
#   PELMORA_PLAN=1              the scripts print the packages they would install and what
#                               they would build and run, and stop there: nothing is
#                               installed, built or run (scripts/install-deps.sh too).
#
# Functions:
#   runs_32bit_code        true when 32-bit programs run natively here
#   planning               true under PELMORA_PLAN=1
#   pe_machine FILE        i386, x86_64 or unknown: the machine a Windows program is built for
#   wine_packages MACHINE  the Debian packages whose Wine runs programs of that machine

# An i386 entry in the kernel's binfmt_misc table (an emulator registered by hand, or by
# scripts/test-i686.sh on a kernel older than 6.7, which has one table for the machine) runs
# every 32-bit program through that emulator, the probe below too: 32-bit Wine would then run
# emulated, many times slower, so such a machine counts as one that runs no 32-bit code.
i386_emulator_registered() {
  local entry
  [ "$(cat /proc/sys/fs/binfmt_misc/status 2>/dev/null)" = enabled ] || return 1
  for entry in /proc/sys/fs/binfmt_misc/*; do
    case ${entry##*/} in register | status) continue ;; esac
    grep -qx enabled "$entry" 2>/dev/null &&
      grep -q '^magic 7f454c4601010100000000000000000002000300' "$entry" && return 0
  done
  return 1
}

# A static 32-bit program of three instructions that exits with status 0, written byte by
# byte (no assembler needed, so the question can be asked before anything is installed):
# the ELF header, one loadable segment at 0x08048000 holding the whole file, then at
# 0x08048054: movl $1, %eax; xorl %ebx, %ebx; int $0x80.
write_probe32() {  # write_probe32 FILE
  {
    printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
    printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
    printf '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
    printf '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80'
  } >"$1"
  chmod +x "$1"
}

runs_32bit_code() {
  case ${PELMORA_FORCE_32BIT:-} in
    yes) return 0 ;;
    no) return 1 ;;
    "") ;;
    *)
      echo "PELMORA_FORCE_32BIT is yes or no, not \"$PELMORA_FORCE_32BIT\"" >&2
      exit 2
      ;;
  esac
  if i386_emulator_registered; then
    echo "An emulator is registered for 32-bit programs (binfmt_misc): counted as a" \
      "machine that runs no 32-bit code." >&2
    return 1
  fi
  # In the clone's build-windows/ (ignored by git): a temporary folder may be mounted noexec.
  local folder status=0
  folder="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-windows"
  mkdir -p "$folder"
  folder=$(mktemp -d "$folder/probe32.XXXXXX")
  write_probe32 "$folder/probe32"
  "$folder/probe32" 2>/dev/null || status=1
  rm -rf "$folder"
  return "$status"
}

planning() { [ "${PELMORA_PLAN:-}" = 1 ]; }

# The machine field of the PE header, at the offset that the DOS header keeps at byte 60.
pe_machine() {  # pe_machine FILE
  local pe_header field=
  pe_header=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ') || true
  [ -z "$pe_header" ] ||
    field=$(od -An -t x2 -j $((pe_header + 4)) -N 2 "$1" 2>/dev/null | tr -d ' ') || true
  case $field in
    014c) echo i386 ;;
    8664) echo x86_64 ;;
    *) echo unknown ;;
  esac
}

# Debian's "wine" is the command and the scripts around the loaders: wine32 holds the 32-bit
# loader (/usr/lib/wine/wine) and wineserver32, wine64 the 64-bit ones.
wine_packages() {  # wine_packages i386|x86_64
  case $1 in
    i386) echo wine wine32:i386 ;;
    x86_64) echo wine wine64 ;;
    *)
      echo "wine_packages: no Wine for machine \"$1\"" >&2
      return 1
      ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if runs_32bit_code; then echo yes; else echo no; fi
fi
