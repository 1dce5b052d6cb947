#!/bin/sh
# Runs once in the guest while its image is made (the image is writable
# then): the 32-bit Wine prefixes the tests use, English and Japanese, made
# as the x86_64 build's wine-run makes its own.
set -e
export HOME=/root WINEARCH=win32 WINEDEBUG=-all
make_prefix() {  # folder locale
  export WINEPREFIX="$1" LANG="$2" LC_ALL="$2"
  DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot -i
  # A crashing test program must end, not wait in Wine's crash debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
  # No window manager runs on Xvfb: unmanaged windows close at once.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
  wineserver -w
}
make_prefix /opt/orvello/wineprefix C.UTF-8
# The Japanese runs have a prefix (and so a server) of their own, as on the
# host; Wine takes the locale from each process's environment, so a copy
# serves (a second wineboot under ja_JP.UTF-8 ended with exit code 53).
cp -a /opt/orvello/wineprefix /opt/orvello/wineprefix-ja
echo "prefixes made"
