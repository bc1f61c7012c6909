#!/usr/bin/env bash
# Prints the path of a working Python 3.13 interpreter: python3.13 on PATH,
# else the newest 3.13 that pyenv has installed, else Debian's package.
set -u
works() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1; }

if command -v python3.13 >/dev/null 2>&1 && works python3.13; then
  command -v python3.13; exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
  if [ -n "$root" ] && [ -d "$root/versions" ]; then
    for d in $(ls -1 "$root/versions" | grep -E '^3\.13(\.[0-9]+)?$' | sort -t. -k3,3nr); do
      if works "$root/versions/$d/bin/python3.13"; then
        echo "$root/versions/$d/bin/python3.13"; exit 0
      fi
    done
  fi
fi
if command -v apt-get >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  { $sudo apt-get update -qq && $sudo apt-get install -y -qq python3.13 python3.13-dev python3.13-venv; } >&2 || true
  if command -v python3.13 >/dev/null 2>&1 && works python3.13; then
    command -v python3.13; exit 0
  fi
fi
echo "error: Python 3.13 not found; install python3.13, python3.13-dev and python3.13-venv (or 'pyenv install 3.13')" >&2
exit 1
