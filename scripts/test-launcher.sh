#!/usr/bin/env bash
# Runs the real launcher, Tarvolin.exe, with the real server beside it under Wine on a
# virtual display of its own (Xvfb) and drives it as an operator would: the tray icon is
# clicked with the mouse, its menu and the dialogs are worked with the keyboard, message
# boxes are read and confirmed by caption. Checks, each with a bounded wait:
#   - without an area code in Pelmora.ini the configuration dialog opens at start, before
#     any server, and a wrong area code is refused with a message box;
#   - the tray icon's tip shows today's total and the last record's time from the status
#     file log\status.txt and follows it when it changes; the menu's page item hands the
#     file's http address to the shell, and does nothing once the file has no http line;
#   - with one, the server starts hidden (a Pelmora.exe process, its start lines in the
#     event log) and the main window stays hidden behind the tray icon;
#   - a second launch says "Pelmora is running!" and ends; the first keeps running;
#   - a server ended from outside runs again within a watchdog period (60 s) plus its start;
#   - left clicks on the tray icon open nothing; a right click opens the menu, whose items
#     configure (the dialog rewrites Pelmora.ini byte for byte and restarts the server), open
#     the records folder in Explorer, switch start at logon on and off (message box, then the
#     Run value appears and goes), open the monitoring page, make last month's report
#     (Pelmora.exe --report writes reports\YYYY-MM.xls beside the running server, and a
#     message box names it), and exit (the server ends and nothing starts it again);
#   - the about box opens from the main window's system menu command;
#   - the dialog framework's own checks (framework_demo check);
#   - with the Windows service Pelmora registered, the launcher has the service manager start
#     it (no second server), its tip shows the service's state, the menu's service item
#     stops it (the server's stop line) and starts it again, and the service runs on after
#     the launcher's exit.
# Screenshots of the tray menu (also with the service), the configuration dialog and the
# about box go to
# OUT/launcher-shots/. Everything runs in a network namespace of its own, so the server's
# UDP port 1809 never meets another server on this machine.
#
# Usage: scripts/test-launcher.sh BUILD_TREE
#        PELMORA_PLAN=1 scripts/test-launcher.sh BUILD_TREE   (only says what it would install:
#        the Wine of BUILD_TREE's word size among it)
#   BUILD_TREE is a Windows build with Tarvolin.exe, Pelmora.exe, the launcher's probe and
#   the framework demo, e.g. build-windows/x86_64 (the 64-bit build, for kernels that run no
#   32-bit code) or build-windows (the 32-bit build). OUT is the folder above BUILD_TREE
#   when that is named x86_64, otherwise BUILD_TREE itself; the Wine prefix, the run folders
#   and the screenshots go there (launcher-wine, launcher-run*, launcher-shots).
# Takes about 3.5 minutes, most of it waiting for the watchdog's 60-second checks.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_TREE   (e.g. build-windows/x86_64)" >&2
  exit 2
fi
tree=$(cd "$1" && pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."

start=$SECONDS
case $(basename "$tree") in
  x86_64) out=$(dirname "$tree") ;;
  *) out=$tree ;;
esac
launcher_exe=$tree/launcher/app/Tarvolin.exe
server_exe=$tree/server/Pelmora.exe
probe_exe=$tree/tests/launcher/tarvolin_probe.exe
demo_exe=$tree/tests/launcher/framework_demo/framework_demo.exe
for program in "$launcher_exe" "$server_exe" "$probe_exe" "$demo_exe"; do
  if [ ! -f "$program" ]; then
    echo "missing $program: build the tree first" >&2
    exit 1
  fi
done

# The loader that runs this build, by the machine of the launcher's PE header: Debian's
# "wine" picks the 32-bit loader whenever it is installed, so the 64-bit one is named.
# shellcheck source=scripts/machine-kind.sh
. scripts/machine-kind.sh
machine=$(pe_machine "$launcher_exe")
case $machine in
  x86_64)
    wine=/usr/lib/wine/wine64
    export WINEARCH=win64
    ;;
  i386)
    wine=$(command -v wine || echo /usr/bin/wine)
    export WINEARCH=win32
    ;;
  *)
    echo "$launcher_exe: not a program for 32-bit or 64-bit x86 Windows" >&2
    exit 1
    ;;
esac
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver32

# The launcher starts a server that binds UDP port 1809: run everything in a network
# namespace of our own with only the loopback interface.
if [ -z "${TARVOLIN_TEST_NETNS:-}" ]; then
  read -ra packages <<<"$(wine_packages "$machine")"
  packages+=(xvfb xdotool imagemagick fonts-wqy-microhei iproute2)
  scripts/install-deps.sh --packages "${packages[@]}"
  if planning; then
    echo "test-launcher: $tree ($machine) under $wine ($WINEARCH)"
    exit 0
  fi
  unshare_cmd=(unshare -n)
  [ "$(id -u)" -eq 0 ] || unshare_cmd=(unshare -r -n)
  exec env TARVOLIN_TEST_NETNS=1 "${unshare_cmd[@]}" \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$self" "$tree"
fi

prefix=$out/launcher-wine
shots=$out/launcher-shots
work=$out/launcher-work
run=$out/launcher-run
run_first=$out/launcher-run-first
demo_run=$out/launcher-run-demo
export WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WAYLAND_DISPLAY

failures=0
ok() { echo "ok    $*"; }
fail() {
  echo "FAIL  $*"
  failures=$((failures + 1))
  # What the screen showed then.
  import -window root "$shots/failure-$failures.png" 2>/dev/null || true
}
check() {  # check DESCRIPTION COMMAND...: ok when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

xvfb_pid=
launcher_pid=
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# --- Display and Wine prefix -------------------------------------------------------------
rm -rf "$prefix" "$shots" "$work" "$run" "$run_first" "$demo_run"
mkdir -p "$shots" "$work"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
DISPLAY=":$(cat "$work/display")"
export DISPLAY
xdotool getdisplaygeometry >/dev/null

echo "== Wine prefix $prefix ($WINEARCH) on display $DISPLAY"
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wineserver" -w
# No window manager runs on this display, so Wine draws the windows' captions itself; in
# Chinese, for which its default caption font has no glyphs (LOGFONTW: -13 pixels, normal
# weight, GB2312 character set, "WenQuanYi Micro Hei"). Only the screenshots depend on it.
caption_font=F3FFFFFF000000000000000000000000900100000000008600000022
caption_font+=570065006E005100750061006E005900690020004D006900630072006F002000480065006900
caption_font+=0000000000000000000000000000000000000000000000000000
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
"$wine" reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v CaptionFont /t REG_BINARY \
  /d "$caption_font" /f </dev/null >/dev/null 2>&1
# No browser here: what the shell opens for an http address is written to a file instead.
page_file=$work/page-opened.txt
page_file_windows=$("$wine" winepath -w "$page_file" </dev/null 2>/dev/null | tr -d '\r')
"$wine" reg add 'HKCR\http\shell\open\command' /ve /d "cmd.exe /c echo %1>$page_file_windows" \
  /f </dev/null >/dev/null 2>&1
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
# Kept running, so that each helper starts in a fraction of a second; the desktop and the
# prefix's services start here and hold on to no test's output.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot </dev/null >/dev/null 2>&1

# --- Helpers -----------------------------------------------------------------------------
# probe ARGS...: runs the launcher's probe; its output lands in $work/probe.out (a file, not
# a pipe: a Wine process may leave children holding a pipe open).
probe() { "$wine" "$probe_exe" "$@" </dev/null >"$work/probe.out" 2>/dev/null; }
pids_of() {  # pids_of NAME: the process ids named exactly NAME, on one line
  probe pids "$1" || true
  tr -d '\r' <"$work/probe.out" | tr '\n' ' ' | sed 's/ $//'
}
# wait_until SECONDS COMMAND...: runs the command every 0.25 s until it succeeds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.25
  done
}
server_runs() { [ -n "$(pids_of Pelmora.exe)" ]; }
no_server_runs() { [ -z "$(pids_of Pelmora.exe)" ]; }
launcher_gone() { [ -z "$(pids_of Tarvolin.exe)" ]; }
visible_window() {  # visible_window TITLE_REGEX: the first visible window of that title
  xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true
}
window_shown() { [ -n "$(visible_window "$1")" ]; }
window_gone() { [ -z "$(visible_window "$1")" ]; }
log_file() { ls "$1"/log/*.log 2>/dev/null | head -n 1 || true; }
log_has() {  # log_has FOLDER TEXT: the server's event log there holds TEXT
  local log
  log=$(log_file "$1")
  [ -n "$log" ] && grep -qF -- "$2" "$log"
}
start_lines() {  # start_lines FOLDER: how many times the server has started there
  local log
  log=$(log_file "$1")
  [ -n "$log" ] || {
    echo 0
    return
  }
  grep -c "Pelmora startup" "$log" || true
}
# keys WINDOW KEYS...: real key presses sent to a window. When the window has the input
# focus, xdotool presses the keys in the X server itself; a window that goes away with the
# last key then makes it give up before that key's release, and the server would repeat the
# held key into whatever window comes next. So every key is released once more afterwards.
keys() {
  local window=$1
  shift
  xdotool key --window "$window" --delay 40 "$@" 2>/dev/null || true
  xdotool keyup "$@" 2>/dev/null || true
}
# The tray icon: the first one in Wine's own tray window (no desktop panel runs here).
# On a loaded machine the tray window may be a moment late (after a message box closed, for
# one): it is looked for up to 10 s.
tray_icon_at() {  # prints the tray icon's middle as "X Y"
  local geometry=""
  for _ in $(seq 50); do
    geometry=$(xdotool search --onlyvisible --name '^Wine System Tray$' getwindowgeometry \
      --shell 2>/dev/null | head -n 5) && [ -n "$geometry" ] && break
    geometry=""
    sleep 0.2
  done
  [ -n "$geometry" ] || return 1
  eval "$geometry"
  echo "$((X + 12)) $((Y + HEIGHT - 13))"
}
tray_click() {  # tray_click CLICK_ARGS...: e.g. 3, or --repeat 2 1
  local at
  at=$(tray_icon_at) || return 1
  # shellcheck disable=SC2086 # "X Y" are two arguments
  xdotool mousemove $at click "$@"
}
# tip_is TEXT: with the mouse resting on the tray icon, its tip reads TEXT. The mouse first
# leaves the icon, so that a tip still shown from before goes.
tip_is() {
  local at
  at=$(tray_icon_at) || return 1
  xdotool mousemove 300 300 2>/dev/null || true
  sleep 0.6
  # shellcheck disable=SC2086 # "X Y" are two arguments
  xdotool mousemove $at 2>/dev/null && xdotool mousemove_relative 1 0 2>/dev/null || true
  probe tip 4 || return 1
  local tip
  tip=$(tr -d '\r' <"$work/probe.out")
  [ "$tip" = "$1" ] || {
    echo "      the tip reads \"$tip\"" >&2
    return 1
  }
}
# tip_has LINE: as tip_is, but the tip need only hold LINE among its lines.
tip_has() {
  tip_is "" 2>/dev/null && return 0
  grep -qxF -- "$1" <(tr -d '\r' <"$work/probe.out")
}
page_opened() { [ -f "$page_file" ] && [ "$(tr -d '\r ' <"$page_file")" = "$1" ]; }
tray_shown() { window_shown '^Wine System Tray$'; }
tray_gone() { window_gone '^Wine System Tray$'; }
# open_menu: right-click on the tray icon; prints the menu's window once it is open.
open_menu() {
  tray_click 3 || {
    echo "      no tray icon to click" >&2
    return 1
  }
  probe menu open 10 || {
    echo "      no menu opened" >&2
    return 1
  }
  local window
  for window in $(xdotool search --onlyvisible --classname 'Tarvolin.exe' 2>/dev/null); do
    if [ -z "$(xdotool getwindowname "$window" 2>/dev/null)" ]; then
      echo "$window"
      return 0
    fi
  done
  echo "      the menu's window is not found:" >&2
  for window in $(xdotool search --onlyvisible --classname 'Tarvolin.exe' 2>/dev/null); do
    echo "      $window \"$(xdotool getwindowname "$window" 2>/dev/null)\"" >&2
  done
  return 1
}
# choose N: opens the tray menu and chooses its Nth item with the keyboard.
choose() {
  local menu downs=()
  menu=$(open_menu) || return 1
  for _ in $(seq "$1"); do downs+=(Down); done
  keys "$menu" "${downs[@]}" Return
}
shot() {  # shot NAME: the top left of the screen, where the windows open
  import -window root -crop 480x300+0+0 "$shots/$1.png"
}
# box_text SECONDS: the text of the next message box captioned "Tarvolin" (empty if none).
box_text() {
  probe box read "$1" || true
  tr -d '\r' <"$work/probe.out" | sed '/^$/d'
}
press_box() { probe box press 10; }
expect_box() {  # expect_box TEXT WHAT: a box with TEXT is shown; it is then confirmed
  local text
  text=$(box_text 10)
  if [ "$text" = "$1" ]; then ok "$2: \"$text\""; else fail "$2: got \"$text\", want \"$1\""; fi
  press_box || fail "$2: the box could not be closed"
}
prepare_folder() {  # prepare_folder FOLDER: both programs side by side
  mkdir -p "$1"
  cp "$launcher_exe" "$server_exe" "$1/"
}
start_launcher() {  # start_launcher FOLDER OUTPUT: runs Tarvolin.exe there in the background
  (cd "$1" && exec "$wine" Tarvolin.exe </dev/null >"$2" 2>&1) &
  launcher_pid=$!
}
wait_launcher_end() {  # the launcher's wine process ends within 15 s
  for _ in $(seq 60); do
    kill -0 "$launcher_pid" 2>/dev/null || {
      wait "$launcher_pid" 2>/dev/null || true
      return 0
    }
    sleep 0.25
  done
  return 1
}

# --- Without an area code ----------------------------------------------------------------
echo "== a Pelmora.ini without an area code: the configuration dialog comes first"
prepare_folder "$run_first"
# The server's status file, as it writes it. No server runs in this folder before the
# watchdog's first check, a minute after the start, so the file stays the test's own.
mkdir -p "$run_first/log"
write_status() {  # write_status RECORDS LAST_TIME [HTTP_LINE]
  printf 'date=%s\r\nrecords=%s\r\nlast=%s %s\r\n%s' "$(date +%F)" "$1" "$(date +%F)" "$2" \
    "${3:-}" >"$run_first/log/status.txt.new"
  mv "$run_first/log/status.txt.new" "$run_first/log/status.txt"
}
write_status 1234 21:59:01 $'http=http://127.0.0.1:8180/\r\n'
# "0" and its line break are two characters: not an area code.
printf 'AREACODE=0\r\nENCRYPT=0\r\n' >"$run_first/Pelmora.ini"
cp "$run_first/Pelmora.ini" "$work/first.ini"
start_launcher "$run_first" "$work/launcher-first.out"
check "the configuration dialog opens at start" wait_until 20 window_shown '^配置$'
check "no server is started before an area code is saved" no_server_runs
dialog=$(visible_window '^配置$')
# From the default button past "取消" into the area-code box, which selects its text.
keys "$dialog" Tab Tab
xdotool type --window "$dialog" --delay 40 12 2>/dev/null || true
keys "$dialog" Return
expect_box "本地区号输入错误!" "a two-digit area code is refused"
check "the dialog stays open after a refused Save" window_shown '^配置$'
keys "$dialog" Escape
check "Cancel closes the dialog" wait_until 10 window_gone '^配置$'
check "Cancel leaves Pelmora.ini as it was" cmp -s "$work/first.ini" "$run_first/Pelmora.ini"
check "Cancel starts no server" no_server_runs
check "the tray icon is shown" wait_until 10 tray_shown

echo "== the status file in the tip and the menu's page item"
check "the tip shows today's total and the last record's time" wait_until 20 \
  tip_is $'Pelmora\n今日记录：1234 条\n最后记录：21:59:01'
rm -f "$page_file"
choose 4 || fail "the tray menu opens"
check "the page item opens the file's http address" wait_until 15 page_opened "http://127.0.0.1:8180/"
write_status 1235 22:00:02
check "the tip follows the file" wait_until 20 tip_is $'Pelmora\n今日记录：1235 条\n最后记录：22:00:02'
rm -f "$page_file"
menu=$(open_menu) || true
if [ -n "$menu" ]; then
  sleep 0.3
  shot tray-menu-no-page
  # The grayed item can be reached, but choosing it sends no command.
  keys "$menu" Down Down Down Down Return
  sleep 2
  keys "$menu" Escape
  wait_until 5 probe menu none 0 || true
else
  fail "the tray menu opens"
fi
check "without an http line the page item opens nothing" [ ! -e "$page_file" ]

choose 6 || fail "the tray menu opens"
check "exit ends the launcher" wait_until 15 launcher_gone
wait_launcher_end || fail "the launcher's wine process ends"

# --- With an area code -------------------------------------------------------------------
echo "== Tarvolin.exe beside Pelmora.exe with an area code"
prepare_folder "$run"
ini_before=$'AREACODE=0755\r\nENCRYPT=0\r\nCRYPTKEY=MoxLanTevri\r\nTYPE=INOU\r\nPATH=C:\\cdr\r\n'
printf '%s' "$ini_before" >"$run/Pelmora.ini"
start_launcher "$run" "$work/launcher.out"
launched_at=$SECONDS
check "the server starts: a Pelmora.exe process runs" wait_until 20 server_runs
server_pid=$(pids_of Pelmora.exe)
launcher_first_pid=$(pids_of Tarvolin.exe)
check "the server writes its start lines" wait_until 10 log_has "$run" "encrypt:0 areacode:0755"
check "the tray icon is shown" wait_until 10 tray_shown
check "one server process" [ "$(echo "$server_pid" | wc -w)" -eq 1 ]

echo "== a server ended from outside"
"$wine" taskkill /F /IM Pelmora.exe </dev/null >/dev/null 2>&1 || true
killed_at=$(date +%s)
check "taskkill ends the server" wait_until 10 no_server_runs

echo "== a second launch"
(
  cd "$run"
  status=0
  "$wine" Tarvolin.exe </dev/null >"$work/launcher-second.out" 2>&1 || status=$?
  echo "exit status $status" >>"$work/launcher-second.out"
) &
second_pid=$!
expect_box "Pelmora is running!" "the second launcher's message"
second_ended=no
for _ in $(seq 60); do
  kill -0 "$second_pid" 2>/dev/null || {
    second_ended=yes
    break
  }
  sleep 0.25
done
wait "$second_pid" 2>/dev/null || true
check "the second launcher ends after its message" [ "$second_ended" = yes ]
check "the first launcher keeps running" [ "$(pids_of Tarvolin.exe)" = "$launcher_first_pid" ]

echo "== the tray icon and its menu"
tray_click 1
check "a left click opens no menu" probe menu none 2
tray_click --repeat 2 1
check "a double click opens no menu" probe menu none 2
menu=$(open_menu) || true
if [ -n "$menu" ]; then
  ok "a right click opens the menu"
  sleep 0.3
  shot tray-menu
  keys "$menu" Escape
  check "Escape closes the menu" wait_until 5 probe menu none 0
else
  fail "a right click opens the menu"
fi

echo "== the about box (system menu command 16 of the main window)"
probe post 0x0112 16 0 || fail "the main window is found"
if wait_until 10 window_shown '^关于 Tarvolin$'; then
  ok "the about box opens"
  sleep 0.3
  shot about
  keys "$(visible_window '^关于 Tarvolin$')" Return
  check "its OK button closes it" wait_until 10 window_gone '^关于 Tarvolin$'
else
  fail "the about box opens"
fi

echo "== start at logon"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
launcher_windows_path=$("$wine" winepath -w "$run/Tarvolin.exe" </dev/null 2>/dev/null | tr -d '\r')
run_value() {  # the data of the Run value "Tarvolin", or nothing
  "$wine" reg query "$run_key" /v Tarvolin </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *Tarvolin *REG_SZ *//p'
}
check "no Run value at first" [ -z "$(run_value)" ]
choose 3 || fail "the tray menu opens"
expect_box "开机自启动已打开" "switching on"
check "the Run value holds the launcher's quoted path" wait_until 5 \
  [ "$(run_value)" = "\"$launcher_windows_path\"" ]
menu=$(open_menu) || true
sleep 0.3
shot tray-menu-start-at-logon-on
[ -z "$menu" ] || keys "$menu" Down Down Down Return
expect_box "开机自启动已关闭" "switching off"
check "the Run value is gone" wait_until 5 [ -z "$(run_value)" ]

echo "== the records folder"
choose 2 || fail "the tray menu opens"
explorer_shown() { window_shown '^rec$'; }
check "Explorer shows the folder rec" wait_until 15 explorer_shown
# ps shows a Wine program's Windows command line.
explorer_given_rec() {
  ps -eo args >"$work/ps.out"
  grep -qF -- "Explorer.exe ${launcher_windows_path%\\Tarvolin.exe}\\rec\\" "$work/ps.out"
}
check "Explorer was given ExeFolder\\rec\\" explorer_given_rec
probe close rec || fail "the Explorer window closes"

echo "== the watchdog restarts the server ended above"
check "a server runs again" wait_until $((killed_at + 75 - $(date +%s))) server_runs
restarted_pid=$(pids_of Pelmora.exe)
check "it is a new process" [ -n "$restarted_pid" -a "$restarted_pid" != "$server_pid" ]
check "its start lines are in the log" wait_until 10 [ "$(start_lines "$run")" -eq 2 ]
restart_line=$(grep "Pelmora startup" "$(log_file "$run")" | tail -n 1 || true)
restarted_at=$(date -d "$(echo "$restart_line" | awk '{print $1, $2}')" +%s)
restart_after=$((restarted_at - killed_at))
echo "      restarted ${restart_after} s after the kill, $((SECONDS - launched_at)) s after the launch"
check "within the watchdog's 60 s and the server's start" [ "$restart_after" -le 70 ]

echo "== configure"
choose 1 || fail "the tray menu opens"
if wait_until 10 window_shown '^配置$'; then
  ok "the configuration dialog opens"
  dialog=$(visible_window '^配置$')
  keys "$dialog" Tab Tab
  xdotool type --window "$dialog" --delay 40 021 2>/dev/null || true
  sleep 0.3
  shot config
  keys "$dialog" Return
  check "Save closes the dialog" wait_until 10 window_gone '^配置$'
else
  fail "the configuration dialog opens"
fi
printf 'AREACODE=021\r\nENCRYPT=1\r\nCRYPTKEY=MoxLanTevri\r\n' >"$work/saved.ini"
check "Pelmora.ini is AREACODE, ENCRYPT=1 and the kept CRYPTKEY line, byte for byte" \
  cmp "$work/saved.ini" "$run/Pelmora.ini"
new_server() { [ -n "$(pids_of Pelmora.exe)" ] && [ "$(pids_of Pelmora.exe)" != "$restarted_pid" ]; }
check "the server is restarted: a new process" wait_until 15 new_server
check "the new server reads the new settings" wait_until 10 log_has "$run" "encrypt:1 areacode:021"

echo "== last month's report"
report_month=$(date -d "$(date +%Y-%m-01) -1 month" +%Y-%m)
report_path="${launcher_windows_path%\\Tarvolin.exe}\\reports\\$report_month.xls"
choose 5 || fail "the tray menu opens"
# The report runs on the launcher's worker thread; its box comes when Pelmora.exe has ended.
report_box=$(box_text 60)
if [ "$report_box" = "上月报表已生成："$'\n'"$report_path" ]; then
  ok "生成上月报表 says where the report is: ${report_box//$'\n'/ }"
else
  fail "生成上月报表: got \"$report_box\", want the report's path $report_path"
fi
press_box || fail "the report's box could not be closed"
check "reports\\$report_month.xls is written by Pelmora.exe --report $report_month" \
  test -s "$run/reports/$report_month.xls"
check "the server runs on beside the report" server_runs

echo "== exit"
check "the main window has stayed hidden" window_gone '^Tarvolin$'
choose 6 || fail "the tray menu opens"
check "the launcher ends" wait_until 15 launcher_gone
exited_at=$SECONDS
wait_launcher_end || fail "the launcher's wine process ends"
check "the server is ended" wait_until 10 no_server_runs
check "the tray icon is removed" wait_until 10 tray_gone
lines_at_exit=$(start_lines "$run")

echo "== the dialog framework's checks (framework_demo check), while a watchdog period passes"
mkdir -p "$demo_run"
# Its message boxes carry the executable's name, which the checks expect to be Tarvolin.
cp "$demo_exe" "$demo_run/Tarvolin.exe"
demo_status=0
(cd "$demo_run" && timeout 120 "$wine" Tarvolin.exe check </dev/null >"$work/demo.out" 2>&1) ||
  demo_status=$?
if [ "$demo_status" -eq 0 ]; then
  ok "framework checks: $(grep -c '^ok' "$work/demo.out") passed"
else
  grep '^FAIL' "$work/demo.out" || true
  fail "framework checks: exit status $demo_status"
fi

wait_for=$((exited_at + 65 - SECONDS))
echo "      waiting ${wait_for} s, past a watchdog period after the exit"
[ "$wait_for" -le 0 ] || sleep "$wait_for"
check "no server was started after the exit" no_server_runs
check "no start line after the exit" [ "$(start_lines "$run")" -eq "$lines_at_exit" ]

echo "== with the Windows service Pelmora installed, the launcher works the service"
# The service is the same Pelmora.exe of the run folder, registered with the prefix's service
# manager as the installer registers it (tested with the installer in scripts/test-msi.sh).
sc() { "$wine" sc "$@" </dev/null 2>/dev/null | tr -d '\r'; }
service_state() { sc query Pelmora | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
service_is() { [ "$(service_state)" = "$1" ]; }
stop_lines() {
  local log
  log=$(log_file "$run")
  [ -n "$log" ] && grep -c "Pelmora stop" "$log" || echo 0
}
run_windows=$("$wine" winepath -w "$run/Pelmora.exe" </dev/null 2>/dev/null | tr -d '\r')
sc create Pelmora binPath= "$run_windows" start= demand >/dev/null
check "the service is registered, stopped" service_is STOPPED
lines_before=$(start_lines "$run")
start_launcher "$run" "$work/launcher-service.out"
check "the launcher has the service manager start the service" wait_until 20 service_is RUNNING
check "... which serves from the run folder" wait_until 10 \
  bash -c "[ \"\$(grep -c 'Pelmora startup' '$(log_file "$run")')\" -gt $lines_before ]"
check "no second server beside the service" [ "$(pids_of Pelmora.exe | wc -w)" -eq 1 ]
check "the tip shows that the service runs" wait_until 10 tip_has 服务：运行中
menu=$(open_menu) || true
if [ -n "$menu" ]; then
  ok "the tray menu opens"
  shot tray-menu-service-running
  keys "$menu" Escape
  wait_until 5 probe menu none 0 || true
else
  fail "the tray menu opens"
fi
stops_before=$(stop_lines)
choose 6 || fail "the tray menu opens for the service's item"
check "its sixth item, 停止服务, stops the service" wait_until 30 service_is STOPPED
check "... with the server's clean stop (its stop line)" [ "$(stop_lines)" -gt "$stops_before" ]
check "the tip shows that the service is stopped" wait_until 10 tip_has 服务：已停止
menu=$(open_menu) || true
if [ -n "$menu" ]; then
  shot tray-menu-service-stopped
  keys "$menu" Down Down Down Down Down Down Return
  check "the same item, now 启动服务, starts it again" wait_until 20 service_is RUNNING
else
  fail "the tray menu opens for the service's item"
fi
choose 7 || fail "the tray menu opens for exit"
check "the launcher ends" wait_until 15 launcher_gone
wait_launcher_end || fail "the launcher's wine process ends"
check "the service runs on after the launcher's exit" service_is RUNNING
"$wine" net stop Pelmora </dev/null >/dev/null 2>&1 || true
check "net stop stops it" wait_until 30 service_is STOPPED
sc delete Pelmora >/dev/null

echo "== screenshots in $shots: $(cd "$shots" && ls | tr '\n' ' ')"
echo "== $((SECONDS - start)) s, $failures failed"
[ "$failures" -eq 0 ]
