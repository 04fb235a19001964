#!/usr/bin/env bash
# Builds framework_demo for 64-bit Windows and runs it under Wine on a private Xvfb display:
#   1. "check": the dialogs from the launcher's resources, the framework's hooks and message
#      table, data exchange, message boxes, strings, icons and worker thread, each checked
#      from inside the program (exit code = number of failed checks);
#   2. the dialogs and a message box shown in a Wine desktop and driven from outside with
#      xdotool as an operator would (real keys, the box found by its caption "Tarvolin"),
#      with a screenshot of each in BUILD/demo-shots/;
#   3. before both, that the icons in launcher/res are what make_icons.py draws (and a
#      sheet of every image in BUILD/demo-icons/sheet.png).
# The program runs as Tarvolin.exe, since message boxes carry the executable's name.
#
# Usage: tests/launcher/framework_demo/run_demo.sh [BUILD_DIR]   (default build-launcher-ui)
# Environment: DEMO_DISPLAY (default :57), a display number no one else uses.
# Takes about 35 s with a warm build and an existing Wine prefix, plus about 12 s for a
# new prefix and about 30 s for a first build.
set -euo pipefail
cd "$(dirname "$0")/../../.."
start=$SECONDS
out=${1:-build-launcher-ui}
display=${DEMO_DISPLAY:-:57}

packages=(wine wine64 g++-mingw-w64-x86-64-posix cmake ninja-build python3 xvfb xdotool
  imagemagick fonts-wqy-microhei)
scripts/install-deps.sh --packages "${packages[@]}"

echo "== icons: the .ico files in the tree are what make_icons.py draws"
mkdir -p "$out/demo-icons"
python3 launcher/res/make_icons.py --out "$out/demo-icons" --preview "$out/demo-icons/sheet.png"
icons_status=0
for icon in tarvolin_main.ico tarvolin_about.ico; do
  if cmp -s "$out/demo-icons/$icon" "launcher/res/$icon"; then
    echo "ok    $icon"
  else
    echo "FAIL  $icon differs from make_icons.py's: run it and keep its output"
    icons_status=1
  fi
done

echo "== build"
cmake -S . -B "$out" -G Ninja --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DPELMORA_WINE=/usr/lib/wine/wine64 >/dev/null
cmake --build "$out" -j2 --target framework_demo
out=$(cd "$out" && pwd)
run_dir=$out/demo-run
shots=$out/demo-shots
rm -rf "$run_dir" "$shots"
mkdir -p "$run_dir" "$shots"
cp "$out/tests/launcher/framework_demo/framework_demo.exe" "$run_dir/Tarvolin.exe"

# Debian's "wine" picks the 32-bit loader whenever it is installed; this kernel may run no
# 32-bit code, so name the 64-bit loader.
wine=/usr/lib/wine/wine64
export WINEPREFIX=$out/wine WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" LC_ALL=zh_CN.UTF-8 DISPLAY=$display

xvfb_pid=
cleanup() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$out/demo-xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.1
done
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== new Wine prefix in $WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
  /usr/lib/wine/wineserver64 -w
fi
# Wine draws captions in 8-point bold "MS Shell Dlg", in which Chinese comes out as blots;
# a Chinese Windows uses a CJK face there. Only the screenshots' legibility depends on this.
# (LOGFONTW: -13 pixels, normal weight, GB2312 character set, "WenQuanYi Micro Hei").
caption_font=F3FFFFFF000000000000000000000000900100000000008600000022
caption_font+=570065006E005100750061006E005900690020004D006900630072006F002000480065006900
caption_font+=0000000000000000000000000000000000000000000000000000
"$wine" reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v CaptionFont /t REG_BINARY \
  /d "$caption_font" /f >/dev/null 2>&1
/usr/lib/wine/wineserver64 -k 2>/dev/null || true
cd "$run_dir"

echo "== checks inside the program"
check_status=0
timeout 300 "$wine" Tarvolin.exe check || check_status=$?

echo "== dialogs and a message box driven with xdotool"
failures=0
# drive NAME CAPTION_REGEX BEFORE AFTER EXPECTED ARGS...: starts the program with ARGS in a
# Wine desktop, waits for the window CAPTION_REGEX, sends the keys BEFORE (xdotool key names;
# "type:TEXT" types TEXT), takes a screenshot, sends the keys AFTER, and checks that the
# program printed EXPECTED.
drive() {
  local name=$1 caption=$2 before=$3 after=$4 expected=$5
  shift 5
  timeout 120 "$wine" explorer /desktop=Demo,640x480 Tarvolin.exe "$@" >"$name.out" 2>&1 &
  local pid=$!
  local window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "$caption" | head -n 1) || true
  if [ -z "$window" ]; then
    echo "FAIL  $name: no window \"$caption\""
    failures=$((failures + 1))
    wait "$pid" || true
    return
  fi
  xdotool windowfocus --sync "$window"
  press $before
  sleep 0.5
  import -window root -crop 640x480+0+0 "$shots/$name.png"
  press $after
  wait "$pid" || true
  if grep -qF -- "$expected" "$name.out"; then
    echo "ok    $name: $(head -n 1 "$name.out")"
  else
    echo "FAIL  $name: got \"$(head -n 1 "$name.out")\", want \"$expected\""
    failures=$((failures + 1))
  fi
}
press() {
  local key
  for key in "$@"; do
    case $key in
      type:*) xdotool type --delay 50 "${key#type:}" ;;
      *) xdotool key "$key" ;;
    esac
  done
}
# Return presses the default button (OK, or the box's only button); the main window has
# none, so Escape, which cancels, ends it.
drive about "^关于 Tarvolin$" "" "Return" \
  "result 1 events DoDataExchange(load), OnInitDialog, DoDataExchange(save), DestroyWindow" \
  show 100
drive main "^Tarvolin$" "" "Escape" \
  "result 2 events DoDataExchange(load), OnInitDialog, DestroyWindow" show 102
# Tab twice: from the default button past "取消" into the area-code box.
drive config "^配置$" "Tab Tab type:0755" "Return" \
  "result 1 events DoDataExchange(load), OnInitDialog, DoDataExchange(save), DestroyWindow" \
  show 104
grep -qF 'text "0755"' config.out || {
  echo "FAIL  config: the typed area code did not reach the member"
  failures=$((failures + 1))
}
drive message-box "^Tarvolin$" "" "Return" "box result 1" box "本地区号不能为空!"

echo "== screenshots in $shots"
echo "== $((SECONDS - start)) s; checks inside the program: $check_status failed;" \
  "driven from outside: $failures failed"
[ "$check_status" -eq 0 ] && [ "$failures" -eq 0 ] && [ "$icons_status" -eq 0 ]
