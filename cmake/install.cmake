# SPDX-License-Identifier: Apache-2.0
# Installation (cmake --install) and the Debian packages (cpack -G DEB).
# Included at the end of the top-level CMakeLists.txt, after every target.
#
# Two components: "client" (torvane, its manual page and completion, the
# nightly submission units) and "server" (torvane-server with its own). Each
# becomes one Debian package, so the client's package depends on libc6 only.

include(GNUInstallDirs)

# The version that torvane -version prints: "2026.09.07-2" becomes the Debian
# version 2026.09.07-2 (upstream 2026.09.07, revision 2).
file(STRINGS "${CMAKE_SOURCE_DIR}/src/model/version.hpp" version_line REGEX "programVersion = \"")
string(REGEX REPLACE ".*programVersion = \"([^\"]+)\".*" "\\1" TORVANE_PROGRAM_VERSION "${version_line}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+).*" "\\1-\\2-\\3" TORVANE_MAN_DATE "${TORVANE_PROGRAM_VERSION}")

set(TORVANE_HAVE_SERVER OFF)
if(TARGET torvane-server)
  set(TORVANE_HAVE_SERVER ON)
endif()

set(dist "${CMAKE_SOURCE_DIR}/dist")
set(TORVANE_UNIT_DIR "lib/systemd/system")

# Manual pages: the version and date filled in, compressed as Debian installs
# them (gzip -n keeps the package reproducible).
set(man_outputs "")
macro(torvane_man_page name section)
  configure_file("${dist}/man/${name}.${section}.in" "${CMAKE_BINARY_DIR}/man/${name}.${section}" @ONLY)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/man/${name}.${section}.gz"
    COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/man/${name}.${section}"
    DEPENDS "${CMAKE_BINARY_DIR}/man/${name}.${section}"
    VERBATIM)
  list(APPEND man_outputs "${CMAKE_BINARY_DIR}/man/${name}.${section}.gz")
endmacro()
torvane_man_page(torvane 1)
torvane_man_page(torvane-server 8)
add_custom_target(torvane_man_pages ALL DEPENDS ${man_outputs})

# systemd units name the executables by their installed path, which is only
# known at install time (cpack installs under /usr, cmake --install under the
# chosen prefix); so they are filled in then.
function(torvane_install_units component)
  set(units ${ARGN})
  install(CODE "
    set(TORVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    foreach(unit ${units})
      if(EXISTS \"${dist}/systemd/\${unit}.in\")
        configure_file(\"${dist}/systemd/\${unit}.in\" \"${CMAKE_BINARY_DIR}/systemd/${component}/\${unit}\" @ONLY)
      else()
        configure_file(\"${dist}/systemd/\${unit}\" \"${CMAKE_BINARY_DIR}/systemd/${component}/\${unit}\" COPYONLY)
      endif()
      file(INSTALL \"${CMAKE_BINARY_DIR}/systemd/${component}/\${unit}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TORVANE_UNIT_DIR}\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
  " COMPONENT ${component})
endfunction()

install(TARGETS torvane RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client)
install(FILES "${CMAKE_BINARY_DIR}/man/torvane.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT client)
install(FILES "${dist}/completion/torvane" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        COMPONENT client)
torvane_install_units(client torvane-submit.service torvane-submit.timer)

if(TORVANE_HAVE_SERVER)
  install(TARGETS torvane-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
  install(FILES "${CMAKE_BINARY_DIR}/man/torvane-server.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
          COMPONENT server)
  install(FILES "${dist}/completion/torvane-server" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
          COMPONENT server)
  torvane_install_units(server torvane-server.service)
endif()

# Files that only a Debian package carries (its copyright and changelog);
# excluded from a plain cmake --install, included when cpack asks for the
# component.
set(doc_components client)
set(doc_packages torvane)
if(TORVANE_HAVE_SERVER)
  list(APPEND doc_components server)
  list(APPEND doc_packages torvane-server)
endif()
execute_process(COMMAND date -u -R -d "${TORVANE_MAN_DATE}" OUTPUT_VARIABLE TORVANE_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file("${dist}/deb/changelog.in" "${CMAKE_BINARY_DIR}/deb/changelog.Debian" @ONLY)
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz"
  COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/deb/changelog.Debian"
  DEPENDS "${CMAKE_BINARY_DIR}/deb/changelog.Debian"
  VERBATIM)
add_custom_target(torvane_deb_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz")
foreach(component package IN ZIP_LISTS doc_components doc_packages)
  install(FILES "${dist}/deb/copyright" "${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# ---------------------------------------------------------------------------
# Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VENDOR "torvane")
set(CPACK_PACKAGE_CONTACT "torvane developers <dev@torvane.dev>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://results.torvane.dev")
string(REGEX REPLACE "-[^-]*$" "" deb_upstream "${TORVANE_PROGRAM_VERSION}")
set(CPACK_PACKAGE_VERSION "${deb_upstream}")
if(TORVANE_PROGRAM_VERSION MATCHES "-([^-]+)$")
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${CMAKE_MATCH_1}")
endif()
# Installed with DESTDIR under /usr, so that the units' ExecStart= paths are
# the real ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${doc_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME torvane)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
# libcurl is opened only for -submit, the Vulkan loader only for the GPU.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "libcurl4")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "libvulkan1")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${dist}/deb/torvane/prerm")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "benchmark and describe a Linux machine in one report
torvane measures processor throughput, memory bandwidth and latency, the
disk under a chosen directory, the GPU through Vulkan and AI accelerators
through CUDA or Vulkan cooperative matrices, and describes the platform and
its I/O, in one text or JSON report that it can submit to a results server.
.
The package includes a systemd timer that runs torvane every night and
submits the report to a torvane-server.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME torvane-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${dist}/deb/torvane-server/prerm")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "results server for torvane reports
torvane-server stores the reports that torvane submits, in an SQLite file or
a PostgreSQL database, and serves them through an HTTP API. It runs as a
hardened systemd service.")

# cpack packages what the build made; it does not build (inside a test run
# that would rebuild the tree under the running tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

# ---------------------------------------------------------------------------
# Tests of the installed form: manual pages, completion, units, layout, and
# the Debian packages installed and removed again (root only).
if(TORVANE_TESTS)
  set(install_tests "${CMAKE_SOURCE_DIR}/tests/install")
  set(server_bin "")
  if(TORVANE_HAVE_SERVER)
    set(server_bin "$<TARGET_FILE:torvane-server>")
  endif()
  set(install_env
      "TORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "TORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
      "TORVANE_BIN=$<TARGET_FILE:torvane>" "TORVANE_SERVER_BIN=${server_bin}"
      "TORVANE_PROGRAM_VERSION=${TORVANE_PROGRAM_VERSION}")
  foreach(name man_pages completion units layout package setup licence)
    add_test(NAME install.${name} COMMAND bash "${install_tests}/${name}_test.sh")
    set_tests_properties(install.${name} PROPERTIES LABELS install ENVIRONMENT "${install_env}"
                                                    SKIP_RETURN_CODE 77 TIMEOUT 900)
  endforeach()
endif()
