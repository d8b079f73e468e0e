# End-to-end tests of the real sender with its consent dialog, on both
# targets: natively the terminal dialog on a pseudo-terminal, on win32 the
# Windows dialog under Wine on an X display, answered with real input
# (xdotool). Every test that starts the real program takes the
# crashsend_instance lock (the single-instance lock is real); the win32 one
# also takes gui_display, since its keys go to whatever has the focus.
if(CRS_TESTS)
    # The report data expected after a comment merge, computed with the
    # crash record library alone.
    add_executable(merge_expect ${CMAKE_CURRENT_LIST_DIR}/tests/merge_expect.cpp)
    target_link_libraries(merge_expect PRIVATE crs_crashrec crs_crashlog crs_util)
    target_include_directories(merge_expect PRIVATE ${CMAKE_SOURCE_DIR})

    if(WIN32)
        # An X display: the one of DISPLAY when it answers, else a private Xvfb.
        set(e2e_dialog_wrapper /bin/sh ${CMAKE_SOURCE_DIR}/tests/gui/with-xvfb.sh --)
        set(e2e_dialog_locks "crashsend_instance;gui_display")
        set(e2e_dialog_labels "${CRS_PLATFORM};e2e;gui")
    else()
        # The terminal dialog: with a display named, the desktop one would
        # show instead.
        set(e2e_dialog_wrapper ${CRS_NO_DISPLAY})
        set(e2e_dialog_locks crashsend_instance)
        set(e2e_dialog_labels "${CRS_PLATFORM};e2e")
    endif()
    add_test(NAME crashsend_e2e_dialog
        COMMAND ${e2e_dialog_wrapper} python3 ${CMAKE_SOURCE_DIR}/tests/e2e/dialog.py
            --exe $<TARGET_FILE:crashsend>
            --mkreport $<TARGET_FILE:mkreport>
            --merge-expect $<TARGET_FILE:merge_expect>
            --target $<IF:$<BOOL:${WIN32}>,win32,native>
            --wine-run ${CMAKE_BINARY_DIR}/wine-run.sh
            --shot ${CMAKE_BINARY_DIR}/screenshots/crashsend_dialog.png)
    set_tests_properties(crashsend_e2e_dialog PROPERTIES
        TIMEOUT 300 RESOURCE_LOCK "${e2e_dialog_locks}"
        LABELS "${e2e_dialog_labels}")
endif()

if(CRS_TESTS AND NOT WIN32)
    # The native sender's terminal dialog after the game that started it
    # has ended: a game that led the terminal's session, and a shell that
    # takes the terminal back.
    add_test(NAME crashsend_e2e_session
        COMMAND ${CRS_NO_DISPLAY} python3 ${CMAKE_SOURCE_DIR}/tests/e2e/session.py
            --exe $<TARGET_FILE:crashsend> --target native)
    set_tests_properties(crashsend_e2e_session PROPERTIES
        TIMEOUT 180 RESOURCE_LOCK crashsend_instance LABELS "${CRS_PLATFORM};e2e")

    # The studio's name given at build time: trees of this source configured
    # with CRASHSEND_PRODUCT, natively and with MinGW, build senders whose
    # dialogs name it.
    add_test(NAME crashsend_product
        COMMAND ${CRS_NO_DISPLAY} python3 ${CMAKE_SOURCE_DIR}/tests/e2e/product.py
            --exe $<TARGET_FILE:crashsend> --target native
            --source ${CMAKE_SOURCE_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/product_test
            --toolchain ${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake)
    set_tests_properties(crashsend_product PROPERTIES
        TIMEOUT 900 RESOURCE_LOCK crashsend_instance LABELS "${CRS_PLATFORM};e2e;package")
endif()

if(CRS_TESTS AND TARGET crashsend_gtk)
    # The native sender with its desktop dialog, on a private X display
    # (never the user's: real keys go to whatever has the focus there):
    # started with a display and no terminal, and where the desktop dialog
    # cannot start, with a terminal. Saves a screenshot of the dialog
    # (build/native/screenshots/crashsend_gtk_dialog.png). LeakSanitizer
    # leaves what GTK's libraries keep for the life of the process alone.
    add_test(NAME crashsend_e2e_desktop
        COMMAND ${CRS_NO_DISPLAY}
            /bin/sh ${CMAKE_SOURCE_DIR}/tests/gui/with-xvfb.sh --
            python3 ${CMAKE_SOURCE_DIR}/tests/e2e/desktop.py
            --exe $<TARGET_FILE:crashsend>
            --mkreport $<TARGET_FILE:mkreport>
            --merge-expect $<TARGET_FILE:merge_expect>
            --target native
            --shot ${CMAKE_BINARY_DIR}/screenshots/crashsend_gtk_dialog.png)
    set_tests_properties(crashsend_e2e_desktop PROPERTIES
        TIMEOUT 300 RESOURCE_LOCK "crashsend_instance;gui_display"
        ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui/sendbox-gtk.supp"
        LABELS "${CRS_PLATFORM};e2e;gui")
endif()
