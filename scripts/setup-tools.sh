#!/usr/bin/env bash
# Packages the golden-value generators in tools/ need (run by hand; the build and the tests do not need them).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  python3-numpy python3-pil python3-torch python3-sentencepiece nodejs npm
