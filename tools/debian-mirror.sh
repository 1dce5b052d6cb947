# Sourced by scripts that fetch from Debian: the mirror this machine uses.
#
# debian_mirror SUITE prints the first live URIs line of a deb822 source for
# SUITE, else the address of a one-line "deb" entry. Commented addresses
# (archive snapshots) are left out.
debian_mirror() {
  local suite="$1" file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      /^[[:space:]]*$/ { if (uri != "" && ok) { print uri; exit } uri = ""; ok = 0; next }
      /^[[:space:]]*#/ { next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      END { if (uri != "" && ok) print uri }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }' "$file"
  done
}
