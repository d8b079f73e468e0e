# consent dialog: crs_sendbox library and its tests.
#
# crs_sendbox is the portable decision logic (sendbox_core) and the
# platform's dialog: the Windows dialog manager on WIN32, the terminal
# elsewhere. The template lives in sendbox.rc; every program that opens
# the dialog compiles it into itself (CRS_SENDBOX_RC), because the dialog
# is made from the program's own module.
if(WIN32)
    enable_language(RC)
    set(CRS_SENDBOX_RC ${CMAKE_CURRENT_LIST_DIR}/sendbox.rc)
    set(sendbox_platform_src ${CMAKE_CURRENT_LIST_DIR}/sendbox_win32.cpp)
else()
    set(CRS_SENDBOX_RC "")
    set(sendbox_platform_src ${CMAKE_CURRENT_LIST_DIR}/sendbox_tty.cpp)
endif()

add_library(crs_sendbox STATIC
    ${CMAKE_CURRENT_LIST_DIR}/sendbox_core.cpp
    ${sendbox_platform_src})
target_link_libraries(crs_sendbox PUBLIC crs_util)
if(WIN32)
    target_link_libraries(crs_sendbox PUBLIC user32)
endif()

# The decision logic with a fake clock and a fake message source.
crs_add_test(sendbox_core_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_core_tests.cpp
    LIBS crs_sendbox)

if(NOT WIN32)
    # The terminal dialog on a pseudo-terminal.
    crs_add_test(sendbox_tty_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_tty_tests.cpp
        LIBS crs_sendbox)
endif()

if(WIN32 AND CRS_TESTS)
    # The template read back from a module's resources: the test's own copy
    # always, and the program's when the program is part of the build.
    crs_add_test(sendbox_rc_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_rc_tests.cpp ${CRS_SENDBOX_RC}
        LIBS crs_util)

    # The real dialog under Wine, driven with real keyboard and mouse input
    # on an X display; the wrapper saves a screenshot of the dialog on every
    # run (build/win32/screenshots/sendbox.png).
    crs_add_test(sendbox_gui_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_gui_tests.cpp ${CRS_SENDBOX_RC}
        LIBS crs_sendbox
        LABELS gui)
    # A library whose template lacks a control, for the failure of open.
    add_library(sendbox_broken_template SHARED
        ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_broken.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_broken.rc)
    set_target_properties(sendbox_broken_template PROPERTIES PREFIX "")
    add_dependencies(sendbox_gui_tests sendbox_broken_template)
    # Real input goes to whatever has the focus on the shared display: no
    # other GUI test may run beside this one.
    set_tests_properties(sendbox_gui_tests PROPERTIES RESOURCE_LOCK gui_display)
    set_target_properties(sendbox_gui_tests PROPERTIES CROSSCOMPILING_EMULATOR
        "/bin/sh;${CMAKE_CURRENT_LIST_DIR}/../tests/gui/with-xvfb.sh;--shot;${CMAKE_BINARY_DIR}/screenshots/sendbox.png;--;${CMAKE_BINARY_DIR}/wine-run.sh")

    # The program is defined after this file; look for it once the whole
    # directory has been read.
    function(sendbox_rc_tests_program)
        if(TARGET crashsend)
            set_tests_properties(sendbox_rc_tests PROPERTIES
                ENVIRONMENT "SENDBOX_PROGRAM=$<TARGET_FILE:crashsend>")
        endif()
    endfunction()
    cmake_language(DEFER CALL sendbox_rc_tests_program)
endif()
