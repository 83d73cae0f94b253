# The one version string of every program and of the library: the project's version, written to
# a generated header that every target linking gopscan_core can include as "gopscan_version.h".
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
               ${PROJECT_BINARY_DIR}/generated/gopscan_version.h @ONLY)
target_include_directories(gopscan_core PUBLIC ${PROJECT_BINARY_DIR}/generated)
