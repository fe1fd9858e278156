#!/bin/busybox sh
# shellcheck shell=sh  # busybox ash, written as a POSIX sh
# The drivers test's guest, as its first process. Loads the USB serial drivers and starts two
# gatewaysims: one on the 16550A UART ttyS1, one on the FTDI adapter ttyUSB0 once it has
# enumerated, each with its trace on a raw UART of its own (ttyS2, ttyS3). Then answers the test
# on ttyS0, one command a line ("COMMAND ROLE", ROLE uart or usb). Every answer is one line that
# starts "@@ "; "log" prints the kernel's messages first, which reach that console themselves only
# when they are grave, so that they cannot cut into an answer.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
exec </dev/ttyS0 >/dev/ttyS0 2>&1
stty -echo

say() { echo "@@ $*"; }

# Each simulator's line and the UART its trace goes to.
line() { case $1 in uart) echo /dev/ttyS1 ;; usb) echo /dev/ttyUSB0 ;; esac }
trace() { case $1 in uart) echo /dev/ttyS2 ;; usb) echo /dev/ttyS3 ;; esac }
pid() { cat "/tmp/$1.pid"; }

# Runs "$@" every 50 ms until it succeeds, for at most 30 s.
await() {
  tries=600
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.05
  done
}

start() {
  stty -F "$(trace "$1")" 115200 raw -echo
  COM2=$(line "$1") gatewaysim </dev/null >"$(trace "$1")" 2>&1 &
  echo $! >"/tmp/$1.pid"
}

# " FD=TARGET" for each descriptor the simulator holds.
fds() {
  for fd in "/proc/$(pid "$1")/fd/"*; do printf ' %s=%s' "${fd##*/}" "$(readlink "$fd")"; done
}

holds() {
  case "$(fds "$1") " in *"=$(line "$1") "*) ;; *) return 1 ;; esac
}

# The line is set up as gatewaysim sets it: raw, with RTS/CTS.
configured() {
  settings=" $(stty -F "$(line "$1")" -a 2>/dev/null | tr '\n;' '  ') "
  case $settings in *" crtscts "*) ;; *) return 1 ;; esac
  case $settings in *" -icanon "*) ;; *) return 1 ;; esac
}

# Blocked waiting for the line (read, poll, select, pselect6, ppoll, epoll_wait, epoll_pwait,
# epoll_pwait2): not replying, not pausing.
idle() {
  read -r call rest <"/proc/$(pid "$1")/syscall"
  case $call in 0 | 7 | 23 | 270 | 271 | 232 | 281 | 441) ;; *) return 1 ;; esac
}

# The device is gone and the simulator has let go of it.
away() { [ ! -e "$(line "$1")" ] && ! holds "$1"; }

# The device is back, held by the simulator and set up again.
back() { [ -e "$(line "$1")" ] && holds "$1" && configured "$1"; }

# Clock ticks of CPU, user and system, the simulator has used (its name holds no space).
cpu() {
  read -r stat <"/proc/$(pid "$1")/stat"
  # shellcheck disable=SC2086 # the fields, one word each
  set -- $stat
  echo $((${14} + ${15}))
}

while read -r module; do
  insmod "/modules/$module" || say "error insmod $module"
done </modules/order
start uart
await configured uart || say "error uart line not set up"
await [ -e "$(line usb)" ] || say "error no $(line usb)"
start usb
await configured usb || say "error usb line not set up"
say "ready uart $(pid uart) usb $(pid usb) uptime $(cat /proc/uptime)"

while read -r command role; do
  case $command in
    idle | away | back)
      if await "$command" "$role"; then
        say "$command $role$(fds "$role")"
      else
        say "$command $role timeout$(fds "$role")"
      fi
      ;;
    cpu) say "cpu $role $(cpu "$role")" ;;
    fds) say "fds $role$(fds "$role")" ;;
    log)
      dmesg
      say "log end"
      ;;
    *) say "unknown $command $role" ;;
  esac
done
say "error control channel closed"
poweroff -f
