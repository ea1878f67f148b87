# Shared by scripts/setup and scripts/setup-test (sourced, not run).

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# install_packages PKG...: apt-get installs those not installed yet.
install_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# keep_service_off NAME: stops a system service a package started and keeps
# it from starting at boot, with or without a running systemd (containers
# often have systemctl but no systemd as PID 1). No-op when not installed.
keep_service_off() {
  local name=$1
  local unit_known=0
  if [ -e "/lib/systemd/system/$name.service" ] || [ -e "/etc/systemd/system/$name.service" ]; then unit_known=1; fi
  if [ "$unit_known" -eq 0 ] && [ ! -e "/etc/init.d/$name" ]; then return 0; fi
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now "$name" >/dev/null 2>&1 || true
  elif [ "$unit_known" -eq 1 ] && command -v systemctl >/dev/null 2>&1; then
    # Without a running systemd, disable only edits the unit's links.
    "${sudo_cmd[@]}" systemctl disable "$name" >/dev/null 2>&1 || true
  fi
  if [ -x "/etc/init.d/$name" ]; then
    if command -v update-rc.d >/dev/null 2>&1; then "${sudo_cmd[@]}" update-rc.d "$name" disable >/dev/null 2>&1 || true; fi
    if [ ! -d /run/systemd/system ]; then "${sudo_cmd[@]}" "/etc/init.d/$name" stop >/dev/null 2>&1 || true; fi
  fi
}
