#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libstb-dev libonig-dev libutf8proc-dev libzip-dev darts libopenblas-dev
  libssl-dev libgtk-4-dev libwebkitgtk-6.0-dev libcurl4-openssl-dev xvfb xauth xclip dbus dbus-x11
  libtiff-dev libpng-dev libwebp-dev libheif-dev libpoppler-glib-dev libcairo2-dev librsvg2-dev
  python3-tifffile libtiff-tools
  libfontconfig-dev libfreetype-dev fonts-dejavu-core python3-fonttools adwaita-icon-theme
  libx11-dev libxtst-dev libxkbcommon-dev libxkbregistry-dev xkb-data libhunspell-dev hunspell-en-us
  libsecret-1-dev libsecret-tools gnome-keyring python3-dbus python3-gi
  nodejs curl chromium
  liblcms2-dev zlib1g-dev python3-psd-tools imagemagick sox espeak-ng librsvg2-bin
  libopencv-dev libdlib-dev libdlib-data libicu-dev libharfbuzz-dev libtesseract-dev libleptonica-dev
  tesseract-ocr tesseract-ocr-fra tesseract-ocr-deu fonts-urw-base35 fonts-droid-fallback
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata libpulse-dev
  qpdf poppler-utils python3-pikepdf
  desktop-file-utils appstream lintian
  libjpeg62-turbo-dev liblcms2-utils libimage-exiftool-perl colord-data icc-profiles-free libgs10-common
  libheif-examples python3-pil
  python3-torch python3-numpy
  cups cups-client printer-driver-cups-pdf
  libreoffice-impress libreoffice-writer python3-uno libreoffice-script-provider-python
  libxml2-dev
  dosfstools mtools strace fusefat
)
# The connector package's node modules come through npm; a Node.js that brings its own npm needs no other.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Photoshop files written by another program, for the reader's tests: ag-psd, pinned by its lock file.
psd_peers="$(cd "$(dirname "$0")/.." && pwd)/tests/peers/psd"
if [ ! -d "$psd_peers/node_modules/ag-psd" ]; then
  (cd "$psd_peers" && npm ci --no-audit --no-fund --silent)
fi
