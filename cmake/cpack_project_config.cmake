# Read by cpack once for each generator. The .deb also gets Debian's copyright file and changelog (the install
# component "debian", which a plain cmake --install leaves out).
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 oldsweep_build_dir)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${oldsweep_build_dir}" oldsweep debian /)
endif()
