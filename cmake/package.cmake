# package.cmake - what `cmake --install` puts in a prefix for a game to
# build against: the libraries a game links (record, log, client, capture
# and what they stand on), their headers under include/crashsend, a CMake
# package (find_package(crashsend CONFIG), targets crashsend::*) and a
# pkg-config file.
include(GNUInstallDirs)
set(CRS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/crashsend)
set(CRS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/crashsend)

# crs_install_library(target NAME exported-name HEADERS dir/a.h ...)
# Headers keep their folder, as the sources include them ("crashrec/...").
function(crs_install_library target)
    cmake_parse_arguments(L "" "NAME" "HEADERS" ${ARGN})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${L_NAME})
    install(TARGETS ${target} EXPORT crashsendTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CRS_INSTALL_INCLUDEDIR})
    foreach(h ${L_HEADERS})
        get_filename_component(dir ${h} DIRECTORY)
        install(FILES ${CMAKE_SOURCE_DIR}/${h} DESTINATION ${CRS_INSTALL_INCLUDEDIR}/${dir})
    endforeach()
endfunction()

# The include root, in the build tree and once installed.
function(crs_include_root target)
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
        $<INSTALL_INTERFACE:${CRS_INSTALL_INCLUDEDIR}>)
endfunction()

# After every library is known: the export, the package files and the
# pkg-config file (libraries in link order, the last one first).
function(crs_package_finish)
    include(CMakePackageConfigHelpers)
    install(EXPORT crashsendTargets NAMESPACE crashsend::
        DESTINATION ${CRS_INSTALL_CMAKEDIR})
    configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/crashsendConfig.cmake.in
        ${CMAKE_BINARY_DIR}/crashsendConfig.cmake
        INSTALL_DESTINATION ${CRS_INSTALL_CMAKEDIR})
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/crashsendConfigVersion.cmake
        VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/crashsendConfig.cmake
                  ${CMAKE_BINARY_DIR}/crashsendConfigVersion.cmake
        DESTINATION ${CRS_INSTALL_CMAKEDIR})
    if(WIN32)
        # A game is built with the compilers this tree was built with.
        install(FILES ${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake DESTINATION ${CRS_INSTALL_CMAKEDIR})
    endif()

    set(libs "")
    foreach(l crs_crashcatch crs_ccrec crs_sbd crs_sbdpkt crs_crashlog crs_crashrec crs_util)
        string(APPEND libs " -l${l}")
    endforeach()
    if(WIN32)
        set(CRS_PC_SYSLIBS "-lwsock32 -lkernel32 -lstdc++ -lpthread -static")
    else()
        set(CRS_PC_SYSLIBS "-lstdc++ -pthread")
        if(CMAKE_DL_LIBS)
            string(APPEND CRS_PC_SYSLIBS " -l${CMAKE_DL_LIBS}")
        endif()
        if(CRS_SANITIZE)
            string(PREPEND CRS_PC_SYSLIBS "-fsanitize=address,undefined ")
        endif()
    endif()
    set(CRS_PC_LIBS "${libs}")
    # Relative to the file itself, so that the prefix may be chosen at
    # install time (cmake --install --prefix).
    file(RELATIVE_PATH rel /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
    set(CRS_PC_PREFIX "\${pcfiledir}/${rel}")
    configure_file(${CMAKE_SOURCE_DIR}/cmake/crashsend.pc.in ${CMAKE_BINARY_DIR}/crashsend.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/crashsend.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
