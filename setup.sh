#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds lumo27kq and runs it.
#   ./setup.sh run    install, build, start the wizard (against the simulated device)
#   ./setup.sh test   install, build with the sanitizers, run every test
#   ./setup.sh package  install, build a release, make the Debian package and check it with lintian
#   ./setup.sh deps   install the Debian packages only
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev
  libgtest-dev libgmock-dev
  fonts-ipafont-gothic
  clang libclang-rt-14-dev
  vsftpd curl
  libqt6svg6
  desktop-file-utils appstream man-db groff-base
  ansible-core
)
# Only ./setup.sh package needs these.
PACKAGING=(dpkg-dev lintian file)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
  deps)
    install_deps
    ;;
  run)
    install_deps
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF
    cmake --build build -j "$jobs"
    exec tools/run-with-sim.sh build
    ;;
  test)
    install_deps
    cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON -DLUMO_WERROR=ON
    cmake --build build-test -j "$jobs"
    cd build-test
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600
    ;;
  package)
    install_deps "${PACKAGING[@]}"
    # Debian's hardened build flags (fortify, stack protector, relro, bindnow), as dpkg-buildpackage
    # would set them; no tests, no sanitizers, and only the folders that hold installed programs.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMO_TESTS=OFF \
      -DLUMO_SANITIZE=OFF -DLUMO_WERROR=OFF -DLUMO_SKIP="bench;tools;fuzz" \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    cmake --build build-package -j "$jobs"
    rm -f build-package/package/lumo27kq_*.deb
    (cd build-package && cpack -G DEB)
    deb=$(ls build-package/package/lumo27kq_*.deb)
    lintian "$deb"
    echo "Built $deb; install it with: sudo apt install ./$deb"
    ;;
  *)
    sed -n '2,6p' "$0"
    exit 1
    ;;
esac
