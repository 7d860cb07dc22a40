# Installation and Debian packages (CPack). The install is the one folder of the build tree
# under /opt/tarvex: bin/ with the programs and, beside tarvex, Protocol/ and PlugIns/; lib/
# with the shared libraries; include/ with the development headers. Links in /usr/bin, the
# service units and the configuration come with the packages.
#
# Packages (components):
#   tarvex-opcenum  the machine service and the platform libraries every program uses
#   tarvex-server   the server, the toolkit, the plug-ins and protocol files, its service
#   tarvex-client   the test client programs
#   tarvex-dev      the toolkit header and the plug-in interface header, for third parties

include_guard(GLOBAL)

include(GNUInstallDirs)

set(TX_INSTALL_PREFIX /opt/tarvex)
set(TX_SYSTEMD_SOURCE ${PROJECT_SOURCE_DIR}/share/systemd)

# Every target defined below `dir`, depth first.
function(_tx_collect_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        _tx_collect_targets(${child} more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The package a shared library or plug-in of the suite belongs to, by its folder; "" for
# tests, benchmarks and fuzz targets.
function(_tx_component_of target out)
    get_target_property(source ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${source})
    if(folder MATCHES "^(platform|opc)(/|$)")
        set(${out} opcenum PARENT_SCOPE)
    elseif(folder MATCHES "^(toolkit|server|plugins)(/|$)")
        set(${out} server PARENT_SCOPE)
    elseif(folder MATCHES "^client(/|$)")
        set(${out} client PARENT_SCOPE)
    else()
        set(${out} "" PARENT_SCOPE)
    endif()
endfunction()

_tx_collect_targets(${PROJECT_SOURCE_DIR} tx_all_targets)
foreach(target IN LISTS tx_all_targets)
    get_target_property(type ${target} TYPE)
    _tx_component_of(${target} component)
    if(NOT component)
        continue()
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
        install(TARGETS ${target} LIBRARY DESTINATION lib COMPONENT ${component})
    elseif(type STREQUAL "MODULE_LIBRARY" AND component STREQUAL "server")
        install(TARGETS ${target} LIBRARY DESTINATION bin/PlugIns COMPONENT server)
    endif()
endforeach()

# The programs shipped (the test client's window joins its package when it is built).
set(tx_programs tarvex:server opcenum:opcenum vistel-cli:client vistel:client)
foreach(entry IN LISTS tx_programs)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 program)
    list(GET parts 1 component)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT ${component})
        # The link in /usr/bin, made in the build tree and installed as it is.
        set(link ${PROJECT_BINARY_DIR}/package-links/${program})
        file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package-links)
        file(CREATE_LINK ${TX_INSTALL_PREFIX}/bin/${program} ${link} SYMBOLIC)
        install(FILES ${link} DESTINATION /usr/bin COMPONENT ${component})
    endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/share/Protocol/ DESTINATION bin/Protocol
        COMPONENT server FILES_MATCHING PATTERN "*.xml")
install(FILES ${PROJECT_SOURCE_DIR}/share/demo/demo.scd DESTINATION share/demo COMPONENT server)

# Service units, configuration and maintainer scripts. Absolute destinations: they belong to
# the system, not to the one folder.
install(FILES ${TX_SYSTEMD_SOURCE}/tarvex.service DESTINATION /lib/systemd/system
        COMPONENT server)
install(FILES ${TX_SYSTEMD_SOURCE}/opcenum.service DESTINATION /lib/systemd/system
        COMPONENT opcenum)
install(FILES ${TX_SYSTEMD_SOURCE}/tarvex.env DESTINATION /etc/tarvex COMPONENT opcenum)
install(FILES ${PROJECT_SOURCE_DIR}/share/demo/demo.scd DESTINATION /etc/tarvex
        RENAME project.scd COMPONENT server)

# The development headers: the toolkit's exports and the plug-in interface, with every header
# of the suite they include, found by following their #include lines.
function(_tx_header_closure out)
    set(pending ${ARGN})
    set(found)
    while(pending)
        list(POP_FRONT pending header)
        if(header IN_LIST found)
            continue()
        endif()
        list(APPEND found ${header})
        file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
            if(EXISTS ${PROJECT_SOURCE_DIR}/${included})
                list(APPEND pending ${included})
            endif()
        endforeach()
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

_tx_header_closure(tx_dev_headers toolkit/tx_opcsvr.h server/plugin/plugin_api.h)
foreach(header IN LISTS tx_dev_headers)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION include/${folder} COMPONENT dev)
endforeach()

# ---- CPack -----------------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${TX_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvex maintainers <maintainers@tarvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OPC Data Access server suite")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TX_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL opcenum server client dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TX_LIB_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

set(CPACK_DEBIAN_OPCENUM_PACKAGE_NAME tarvex-opcenum)
set(CPACK_COMPONENT_OPCENUM_DESCRIPTION
    "OPC machine service: server list and remote activation, and the platform libraries")
set(CPACK_DEBIAN_OPCENUM_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_OPCENUM_PACKAGE_CONTROL_EXTRA
    ${TX_SYSTEMD_SOURCE}/opcenum/postinst ${TX_SYSTEMD_SOURCE}/opcenum/postrm
    ${TX_SYSTEMD_SOURCE}/opcenum/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tarvex-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "OPC DA server with its toolkit, driver plug-ins, protocol files and service unit")
set(CPACK_COMPONENT_SERVER_DEPENDS opcenum)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${TX_SYSTEMD_SOURCE}/server/postinst ${TX_SYSTEMD_SOURCE}/server/prerm
    ${TX_SYSTEMD_SOURCE}/server/postrm ${TX_SYSTEMD_SOURCE}/server/conffiles)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tarvex-client)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "OPC test client")
set(CPACK_COMPONENT_CLIENT_DEPENDS opcenum)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME tarvex-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Headers to write a driver plug-in for the server or to host the OPC toolkit")
set(CPACK_COMPONENT_DEV_DEPENDS server)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)

include(CPack)
