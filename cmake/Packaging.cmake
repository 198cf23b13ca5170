# Installation and Debian packages (`make package`, CPack's DEB generator):
#   tarngate           the gateway, tarnctl, tarn-provision, the device plug-ins,
#                      card libraries and security engine in /usr/lib/tarngate,
#                      the systemd unit, the manual pages, /etc/tarngate
#   libtarnclient1     the client library libtarnclient.so.1
#   libtarnclient-dev  its header, pkg-config file, CMake package and example
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in the
# multiarch folder. Included at the end of the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The packages carry the gateway's product version.
file(STRINGS ${CMAKE_SOURCE_DIR}/gateway/proto/server_types.h _tarn_version_line
     REGEX "kProductVersion\\[\\] = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" TARN_VERSION "${_tarn_version_line}")
if(NOT TARN_VERSION)
  message(FATAL_ERROR "Packaging: no kProductVersion in gateway/proto/server_types.h")
endif()
set(TARN_PACKAGE_RELEASE 1)
set(TARN_PACKAGE_VERSION ${TARN_VERSION}-${TARN_PACKAGE_RELEASE})
set(TARN_PACKAGE_SOURCE tarngate)
set(TARN_PACKAGE_MAINTAINER "TARN gateway developers <tarn-gateway@example.com>")
set(TARNCLIENT_VERSION 1.0.0)
if(TARGET tarnclient)
  get_target_property(TARNCLIENT_VERSION tarnclient VERSION)
endif()
# Dates in the changelog and the manual pages (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP TARN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TARN_MAN_DATE "%Y-%m-%d" UTC)

set(TARN_PRIVATE_LIBDIR lib/tarngate)
set(_pkg_build ${CMAKE_BINARY_DIR}/packaging)

# ---- tarngate -----------------------------------------------------------------

# The shipped libraries are those whose exports scripts/exports/ keeps: target
# <name> builds lib<name>.so. They find each other beside themselves, and the
# programs find them in the private folder, wherever the tree is unpacked.
file(GLOB _tarn_export_lists RELATIVE ${CMAKE_SOURCE_DIR}/scripts/exports
     ${CMAKE_SOURCE_DIR}/scripts/exports/lib*.so.txt)
set(TARN_PRIVATE_LIBS)
foreach(_list ${_tarn_export_lists})
  string(REGEX REPLACE "^lib(.*)\\.so\\.txt$" "\\1" _lib ${_list})
  if(TARGET ${_lib})
    list(APPEND TARN_PRIVATE_LIBS ${_lib})
  else()
    message(WARNING "Packaging: lib${_lib}.so is not built here and stays out of the package")
  endif()
endforeach()
foreach(_lib ${TARN_PRIVATE_LIBS})
  set_target_properties(${_lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${_lib} LIBRARY DESTINATION ${TARN_PRIVATE_LIBDIR} COMPONENT gateway)
endforeach()

# A working build that leaves a folder out (TARN_SKIP_DIRS) still configures;
# only the packages would lack what it leaves out.
foreach(_pair tarngate:${CMAKE_INSTALL_SBINDIR} tarn-provision:${CMAKE_INSTALL_SBINDIR}
              tarnctl:${CMAKE_INSTALL_BINDIR})
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _program)
  list(GET _pair 1 _dir)
  if(TARGET ${_program})
    set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${TARN_PRIVATE_LIBDIR}")
    install(TARGETS ${_program} RUNTIME DESTINATION ${_dir} COMPONENT gateway)
  else()
    message(WARNING "Packaging: ${_program} is not built here and stays out of the package")
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarngate.service DESTINATION /lib/systemd/system
        COMPONENT gateway)
configure_file(${CMAKE_SOURCE_DIR}/packaging/registry.reg.in ${_pkg_build}/registry.reg @ONLY)
install(FILES ${_pkg_build}/registry.reg ${CMAKE_SOURCE_DIR}/packaging/address.conf.example
        DESTINATION /etc/tarngate COMPONENT gateway)

# Manual pages, written in Markdown under docs/man and made with pandoc.
find_program(PANDOC_EXECUTABLE pandoc)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
if(PANDOC_EXECUTABLE)
  set(_man_pages)
  foreach(_page tarngate.8 tarnctl.1 tarn-provision.8)
    string(REGEX MATCH "[0-9]$" _section ${_page})
    set(_src ${CMAKE_SOURCE_DIR}/docs/man/${_page}.md)
    set(_out ${CMAKE_BINARY_DIR}/man/${_page})
    add_custom_command(
      OUTPUT ${_out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${PANDOC_EXECUTABLE} --standalone --from markdown-citations --to man
              -M "footer=tarngate ${TARN_VERSION}" -M "date=${TARN_MAN_DATE}" -o ${_out} ${_src}
      COMMAND ${GZIP_EXECUTABLE} -9nf ${_out}
      DEPENDS ${_src}
      COMMENT "Manual page ${_page}"
      VERBATIM)
    list(APPEND _man_pages ${_out}.gz)
    install(FILES ${_out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT gateway)
  endforeach()
  add_custom_target(tarn_man ALL DEPENDS ${_man_pages})
else()
  message(STATUS "pandoc not found: the manual pages are not built")
endif()

# ---- libtarnclient1 and libtarnclient-dev -------------------------------------

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TarnClient)
if(TARGET tarnclient)
  install(TARGETS tarnclient EXPORT TarnClientTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT dev)
  install(EXPORT TarnClientTargets NAMESPACE TarnClient:: DESTINATION ${_cmake_dir} COMPONENT dev)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/sdk/include/tarnclient/client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnclient COMPONENT dev)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tarnclient.pc.in ${_pkg_build}/tarnclient.pc @ONLY)
install(FILES ${_pkg_build}/tarnclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TarnClientConfig.cmake.in
                              ${_pkg_build}/TarnClientConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${_pkg_build}/TarnClientConfigVersion.cmake
                                 VERSION ${TARNCLIENT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_pkg_build}/TarnClientConfig.cmake ${_pkg_build}/TarnClientConfigVersion.cmake
        DESTINATION ${_cmake_dir} COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/sdk/examples/hello.cpp ${CMAKE_SOURCE_DIR}/sdk/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtarnclient-dev/examples COMPONENT dev)

# ---- what every package carries -----------------------------------------------

configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${_pkg_build}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${_pkg_build}/changelog.Debian.gz
  COMMAND ${GZIP_EXECUTABLE} -9nkf ${_pkg_build}/changelog.Debian
  DEPENDS ${_pkg_build}/changelog.Debian
  VERBATIM)
add_custom_target(tarn_changelog ALL DEPENDS ${_pkg_build}/changelog.Debian.gz)
foreach(_pair gateway:tarngate client:libtarnclient1 dev:libtarnclient-dev)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_pkg_build}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()

# ---- CPack --------------------------------------------------------------------

configure_file(${CMAKE_SOURCE_DIR}/packaging/postinst.in ${_pkg_build}/control/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARN_PACKAGE_SOURCE})
set(CPACK_PACKAGE_VENDOR "TARN gateway developers")
set(CPACK_PACKAGE_CONTACT ${TARN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${TARN_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gateway client dev)
set(CPACK_COMPONENT_DEV_DEPENDS client)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${TARN_PACKAGE_SOURCE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME tarngate)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
    "branch gateway of the TARN remote operation platform
The gateway a participant's branch runs between its operators, group leaders,
service programs, fast file-transfer clients and online business hall and the
central server of the securities registrar. It authenticates every client
against its own enciphered user directory, checks rights, signs requests with
the participant's certificate key held in a crypto device, relays each session
over its own TLS link, verifies signed replies and keeps request and signature
logs.
.
The package holds the gateway tarngate, the command line tarnctl, the
provisioning tool tarn-provision, the crypto-device plug-ins, card libraries
and security engine, and a confined systemd service running as the system
user tarngate.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    "${_pkg_build}/control/postinst;${CMAKE_SOURCE_DIR}/packaging/prerm;${CMAKE_SOURCE_DIR}/packaging/postrm;${CMAKE_SOURCE_DIR}/packaging/conffiles")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME libtarnclient1)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION libs)
# A shlibs file for the programs built against it, and ldconfig run by trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/libtarnclient1/triggers)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "client library of the TARN branch gateway
libtarnclient connects to a TARN branch gateway, logs in by challenge and
response, and exchanges channel-encrypted requests, replies and the gateway's
own services (PIN change, session list, version and status).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarnclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "client library of the TARN branch gateway - development files
The header tarnclient/client.h (C++17), the pkg-config file tarnclient.pc and
the CMake package TarnClient (target TarnClient::tarnclient) for programs
that talk to a TARN branch gateway, with an example program.")

include(CPack)
