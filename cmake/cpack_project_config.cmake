# Read by cpack once for each generator. The .deb also gets Debian's copyright file and changelog (the install
# component "debian", which a plain cmake --install leaves out); its copyright file holds the licence and it carries
# the README compressed, so the separate LICENSE and README (component "plain_docs") stay out of it.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 oldsweep_build_dir)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${oldsweep_build_dir}" oldsweep Unspecified / "${oldsweep_build_dir}" oldsweep debian /)
endif()
# The tarball names the processor it is built for.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-Linux-${CPACK_OLDSWEEP_PROCESSOR}")
endif()
