# consent dialog: crs_sendbox library and its tests.
#
# crs_sendbox is the portable decision logic (sendbox_core) and the
# platform's dialog: the Windows dialog manager on WIN32; elsewhere the
# desktop dialog (GTK 3) where a display is named, else the terminal. The
# template lives in sendbox.rc; every program that opens the dialog
# compiles it into itself (CRS_SENDBOX_RC), because the dialog is made from
# the program's own module.
#
# The desktop dialog is a module of its own, crashsend-gtk.so, built next
# to the programs and loaded by them at run time: the programs link no GTK
# library and fall back to the terminal where the module or GTK is missing.
#
# CRS_NO_DISPLAY prefixes a native test command that must not use the
# display of the caller's environment: the tests that meet the terminal
# dialog, and the GUI tests, which start a private X display of their own
# (real keys go to whatever has the focus on a display).
if(WIN32)
    set(CRS_NO_DISPLAY "")
else()
    set(CRS_NO_DISPLAY env -u DISPLAY -u WAYLAND_DISPLAY)
endif()
# Whom the dialog asks the player to report to. The message that names it
# is made in the sender (sendbox_core.cpp) and in the template: the
# desktop module is handed the text, so one build option reaches every
# side. Kept to printable ASCII without quote or backslash, which are the
# same text in a C string and in a resource script, and short enough for
# the dialog's line.
set(CRASHSEND_PRODUCT "Morvendale" CACHE STRING "the studio's name in the consent dialog (\"Report problem to NAME?\")")
string(LENGTH "${CRASHSEND_PRODUCT}" crs_product_len)
if(NOT CRASHSEND_PRODUCT MATCHES "^[ -~]+$" OR CRASHSEND_PRODUCT MATCHES "[\"\\\\]"
   OR crs_product_len GREATER 64)
    message(FATAL_ERROR "CRASHSEND_PRODUCT '${CRASHSEND_PRODUCT}': 1 to 64 printable ASCII characters, no quote or backslash")
endif()
# A header and not a -D option: the resource compiler hands its options to
# the preprocessor through a shell, which would eat the quotes.
set(CRS_SENDBOX_PRODUCT_DIR ${CMAKE_BINARY_DIR}/launcher/product)
file(CONFIGURE OUTPUT ${CRS_SENDBOX_PRODUCT_DIR}/sendbox_product.h CONTENT
"/* sendbox_product.h - made by the build from CRASHSEND_PRODUCT. */
#ifndef SENDBOX_PRODUCT
#define SENDBOX_PRODUCT \"\${CRASHSEND_PRODUCT}\"
#endif
")

if(WIN32)
    enable_language(RC)
    set(CRS_SENDBOX_RC ${CMAKE_CURRENT_LIST_DIR}/sendbox.rc)
    set(sendbox_platform_src ${CMAKE_CURRENT_LIST_DIR}/sendbox_win32.cpp)
else()
    set(CRS_SENDBOX_RC "")
    set(sendbox_platform_src ${CMAKE_CURRENT_LIST_DIR}/sendbox_posix.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/sendbox_tty.cpp)
endif()

add_library(crs_sendbox STATIC
    ${CMAKE_CURRENT_LIST_DIR}/sendbox_core.cpp
    ${sendbox_platform_src})
target_link_libraries(crs_sendbox PUBLIC crs_util)
target_include_directories(crs_sendbox PRIVATE ${CRS_SENDBOX_PRODUCT_DIR})
if(WIN32)
    # Every program of this folder that compiles the template.
    set_source_files_properties(${CRS_SENDBOX_RC} PROPERTIES INCLUDE_DIRECTORIES ${CRS_SENDBOX_PRODUCT_DIR})
endif()
if(WIN32)
    target_link_libraries(crs_sendbox PUBLIC user32)
else()
    target_link_libraries(crs_sendbox PUBLIC ${CMAKE_DL_LIBS})
    find_package(PkgConfig)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
    endif()
    if(GTK3_FOUND)
        add_library(crashsend_gtk MODULE ${CMAKE_CURRENT_LIST_DIR}/sendbox_gtk.cpp)
        target_include_directories(crashsend_gtk PRIVATE ${CMAKE_SOURCE_DIR})
        target_link_libraries(crashsend_gtk PRIVATE PkgConfig::GTK3)
        # Only the entry point is exported.
        set_target_properties(crashsend_gtk PROPERTIES
            PREFIX "" OUTPUT_NAME crashsend-gtk SUFFIX ".so"
            CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
        # Whatever links the dialog finds the module beside it once built,
        # and once installed.
        add_dependencies(crs_sendbox crashsend_gtk)
        install(TARGETS crashsend_gtk LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
    else()
        message(STATUS "GTK 3 not found: the sender asks in the terminal only")
    endif()
endif()

if(GTK3_FOUND AND CRS_TESTS)
    # The desktop dialog on a private X display of its own (never the
    # user's: real keys go to whatever has the focus there), driven with
    # real input (xdotool); the wrapper saves a screenshot of the dialog on
    # every run (build/native/screenshots/sendbox_gtk.png). GTK and the
    # libraries under it keep caches for the life of the process, which
    # LeakSanitizer would report: sendbox-gtk.supp names those allocations,
    # and only those, on full allocation stacks.
    find_package(X11 REQUIRED)
    crs_add_test(sendbox_gtk_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sendbox_gtk_tests.cpp
        LIBS crs_sendbox PkgConfig::GTK3 X11::X11
        LABELS gui
        WRAPPER ${CRS_NO_DISPLAY}
                /bin/sh ${CMAKE_SOURCE_DIR}/tests/gui/with-xvfb.sh
                --shot ${CMAKE_BINARY_DIR}/screenshots/sendbox_gtk.png --)
    set_tests_properties(sendbox_gtk_tests PROPERTIES
        RESOURCE_LOCK gui_display
        ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/sendbox-gtk.supp")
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
