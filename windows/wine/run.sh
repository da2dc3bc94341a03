#!/usr/bin/env bash
# Runs a driver image through Wine's kernel-driver host in a new Wine prefix: installs it with
# the INF through Wine's setup API, creates a root-enumerated device for its service, starts the
# service (DriverEntry, AddDevice, the start up to its first USB request, which a root device
# refuses), stops the host (surprise removal, removal, DriverUnload), and checks the trace.
#
#   run.sh <work folder> <image> <wmilib stand-in> <inf> <inf_check.exe> <version> <mqtool.exe>
#
# Every wait polls for its condition with a deadline; the prefix's processes are ended through
# its own server, and the server by its process id.
set -uo pipefail
work=$1 image=$2 wmilib=$3 inf=$4 inf_check=$5 version=$6 mqtool=$7
here=$(cd "$(dirname "$0")" && pwd)
deadline_seconds=60

prefix=$work/prefix
trace=$work/trace.log
rm -rf "$work"
mkdir -p "$prefix"
# No display, no Mono or Gecko installer; a home for Wine where the caller has none.
export WINEPREFIX=$prefix WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
export HOME=${HOME:-$work}
server=""

stop_server() {
  [[ -n $server ]] || return 0
  wineserver -k 2>/dev/null
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=""
}
trap stop_server EXIT

# A persistent server, so that the services outlive each command; its id is ours to end it.
start_server() {
  wineserver -f -p &
  server=$!
}

# wait_for <what> <command...>: polls until the command prints something, or fails the run.
wait_for() {
  local what=$1 until=$((SECONDS + deadline_seconds))
  shift
  while [[ -z $("$@") ]]; do
    if ((SECONDS >= until)); then
      echo "run: gave up waiting for $what after ${deadline_seconds} s"
      return 1
    fi
    sleep 0.2
  done
}

stage() {
  awk -v image=morvalquentis.sys -v size="$size" -v stage="$1" -f "$here/check_trace.awk" \
    "$trace"
}

# A unix path as the prefix sees it, on the drive that maps the root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

size=$(i686-w64-mingw32-objdump -p "$image" | awk '$1 == "SizeOfImage" { print $2 }')
[[ -n $size ]] || { echo "run: cannot read $image"; exit 1; }

# The setup, untraced: a new prefix, the WMI library stand-in (Wine ships none), the image and
# the INF in one folder as on a driver disk, the relay restricted to calls from the driver, a
# root device for the service; then the INF, parsed and installed by the setup API.
start_server
timeout 120 wine wineboot -i >"$work/setup.log" 2>&1 || { echo "run: wineboot failed"; exit 1; }
cp "$wmilib" "$prefix/drive_c/windows/system32/drivers/wmilib.sys"
mkdir -p "$work/disk"
cp "$image" "$work/disk/morvalquentis.sys"
cp "$inf" "$work/disk/morvalquentis.inf"
cat >"$work/setup.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayFromInclude"="morvalquentis.sys"
"RelayFromExclude"=-
"RelayExclude"=-

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\ROOT\MORVALQUENTIS\0000]
"Service"="Morvalquentis"
"ClassGUID"="{C42A87D1-ECDF-430C-AE5C-A251E8442BD9}"
EOF
timeout 60 wine regedit /S "$(windows_path "$work/setup.reg")" >>"$work/setup.log" 2>&1
timeout 60 wine "$inf_check" "$(windows_path "$work/disk/morvalquentis.inf")" "$version" \
  --install "$(windows_path "$work/disk")" 2>>"$work/setup.log" | tr -d '\r'
[[ ${PIPESTATUS[0]} -eq 0 ]] || { echo "run: the INF did not install"; exit 1; }
stop_server

# The traced session. The services that load the driver start with the first command of a
# session and write their trace to its error stream.
start_server
WINEDEBUG=+relay,+plugplay,+loaddll timeout 60 wine net start Morvalquentis \
  >"$work/start.log" 2>"$trace"
wait_for "DriverEntry" stage entry || exit 1
wait_for "AddDevice" stage added || exit 1
# The Windows build of the tool, on a device whose start failed: the driver enables its
# interface only once a start succeeds, so the tool must find no device.
tool=ok
if [[ -n $(stage loaded) ]]; then
  WINEDEBUG=-all timeout 60 wine "$mqtool" list 2>>"$work/start.log" | tr -d '\r' >"$work/mqtool.log"
  listed=${PIPESTATUS[0]}
  echo "mqtool list (exit $listed): $(cat "$work/mqtool.log")"
  if [[ $listed -ne 1 || $(cat "$work/mqtool.log") != "no Morvalquentis device is present" ]]; then
    echo "FAILED: mqtool found a device whose start failed, or did not run"
    tool=failed
  fi
fi
# Stopping the hosts of the kernel drivers removes their devices, then unloads the drivers.
for n in $(seq 1 16); do
  WINEDEBUG=-all timeout 30 wine sc query "Winedevice$n" 2>/dev/null | grep -q RUNNING || continue
  WINEDEBUG=-all timeout 30 wine sc stop "Winedevice$n" >/dev/null 2>&1
done
if [[ -n $(stage loaded) ]]; then
  wait_for "DriverUnload" stage unloaded || exit 1
fi
stop_server

# The prefix is big and of no use once its session is over; the trace and the logs stay.
rm -rf "$prefix"
stage "" && [[ $tool == ok ]]
