#!/usr/bin/env bash
# Packages the golden-value generators in tools/ need (run by hand; the build and the tests do not need them).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
packages=(python3-numpy python3-pil python3-torch python3-sentencepiece nodejs)
# A Node.js that brings its own npm conflicts with Debian's npm and needs no other.
command -v npm >/dev/null 2>&1 || packages+=(npm)
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
