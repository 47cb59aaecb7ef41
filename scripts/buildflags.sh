# Sourced by scripts/test.sh and scripts/package.sh (bash): configure_preset PRESET configures a CMake preset. The
# release presets of Linux, from which the packages are made, get Debian's hardening flags from dpkg-buildflags
# (stack protector, _FORTIFY_SOURCE, format security, relro and now; GCC and Clang make position-independent
# executables by themselves) under the preset's own -O3 and warnings as errors. The paths of the build are written
# relative to the repository (-ffile-prefix-map), so that the packages do not depend on where it lies.

configure_preset() {
  local preset=$1
  case "$preset" in
    release | release-clang)
      local buildflags="env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get"
      local cxxflags ldflags
      cxxflags="$($buildflags CPPFLAGS) $($buildflags CXXFLAGS)"
      ldflags=$($buildflags LDFLAGS)
      cmake --preset "$preset" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
        -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
      ;;
    *) cmake --preset "$preset" ;;
  esac
}
