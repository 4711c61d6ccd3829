#!/usr/bin/env bash
# Installs every Debian package the program and its tests need. Quick when they are already there.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache pkg-config g++ git
  libgtest-dev libgmock-dev libbenchmark-dev
  # base libraries
  libspdlog-dev libfmt-dev libicu-dev libasio-dev libzip-dev zlib1g-dev
  # audio
  libsndfile1-dev libmpg123-dev libpulse-dev pulseaudio pulseaudio-utils
  # the desktops' other sound server, which the tests start in a session of their own
  pipewire pipewire-pulse wireplumber
  libvorbis-dev libflac-dev
  sox libsox-fmt-all lame flac vorbis-tools
  # the audio benchmarks' load on the other cores
  stress-ng
  # set archives: the tests check ours with unzip, the benchmarks time zip and unzip beside them
  zip unzip
  # reference libraries the benchmarks compare against
  libsoundtouch-dev librubberband-dev libsoxr-dev libsamplerate0-dev
  # MIDI
  libasound2-dev librtmidi-dev jackd2 libjack-jackd2-dev
  # Bluetooth LE
  python3-dbusmock libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev libglib2.0-dev bluez dbus
  # desktop shell and web view
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver xvfb xauth imagemagick fonts-dejavu-core libxtst-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav ffmpeg
  # a nested compositor with two outputs, for the stage video on a second display under test
  weston
  # front-end tests (Node.js and npm come with the machine; Debian's npm conflicts with that build)
  chromium
  # fuzzing: libFuzzer with clang 16 and libc++ 16 (scripts/fuzz.sh)
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev time
  # the tests' own mount namespace (scripts/isolated.sh)
  util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "${#missing[@]}" -ne 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
