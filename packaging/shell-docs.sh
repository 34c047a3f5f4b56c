#!/bin/sh
# Writes what the package installs from the command table of the built program:
#   OUT/bash/ombrix, OUT/zsh/_ombrix, OUT/man1/*.1.gz
# Usage: shell-docs.sh PROGRAM OUT
# The defaults in the pages follow from the standard configuration directory, so the
# caller's XDG_CONFIG_DIRS is not passed on.
set -eu
program=$1
out=$2
rm -rf "$out/bash" "$out/zsh" "$out/man1"
mkdir -p "$out/bash" "$out/zsh" "$out/man1"
env -u XDG_CONFIG_DIRS "$program" completion bash >"$out/bash/ombrix"
env -u XDG_CONFIG_DIRS "$program" completion zsh >"$out/zsh/_ombrix"
env -u XDG_CONFIG_DIRS "$program" manpages "$out/man1"
gzip -9nf "$out"/man1/*.1
