# launch and run: crs_launch library, crashsend executable and tests.
#
# crs_launch holds the launch checks and the run. The run works through a
# table of the dialog and the report client (launch_ops): report_run takes
# the real ones, the tests hand in fakes.
add_library(crs_launch STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/launch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/report.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/deliver.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diag_${CRS_PLATFORM}.cpp)
target_link_libraries(crs_launch PUBLIC crs_sendbox crs_sbd crs_report crs_crashrec crs_crashlog crs_util)

# The sender: a GUI-subsystem program on Windows (-mwindows, WinMain).
add_executable(crashsend WIN32
    ${CMAKE_CURRENT_SOURCE_DIR}/main_${CRS_PLATFORM}.cpp
    ${CRS_SENDBOX_RC})
target_link_libraries(crashsend PRIVATE crs_launch)
if(WIN32)
    target_link_options(crashsend PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endif()
# The game starts the sender from its own directory: a studio ships what
# bin/ holds beside the game.
install(TARGETS crashsend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

crs_add_test(launch_tests
    SOURCES tests/launch_tests.cpp tests/fake_kern.cpp
    LIBS crs_launch)

crs_add_test(report_tests
    SOURCES tests/report_tests.cpp tests/fake_kern.cpp tests/fake_sendbox.cpp
            tests/fake_sbdclnt.cpp
    LIBS crs_launch)

if(CRS_TESTS)
    # Holds the single-instance lock for the end-to-end tests.
    add_executable(lockhold ${CMAKE_CURRENT_SOURCE_DIR}/tests/lockhold.cpp)
    target_link_libraries(lockhold PRIVATE crs_launch)

    # Refusals of the real program: every one ends with 1 before any window
    # or connection. RESOURCE_LOCK keeps other tests that start the real
    # program (and so take the real lock) from running at the same time.
    add_test(NAME crashsend_e2e_refusals
        COMMAND ${CRS_NO_DISPLAY} python3 ${CMAKE_SOURCE_DIR}/tests/e2e/refusals.py
            --exe $<TARGET_FILE:crashsend>
            --lockhold $<TARGET_FILE:lockhold>
            --target $<IF:$<BOOL:${WIN32}>,win32,native>
            --wine-run ${CMAKE_BINARY_DIR}/wine-run.sh)
    set_tests_properties(crashsend_e2e_refusals PROPERTIES
        TIMEOUT 300 RESOURCE_LOCK crashsend_instance
        LABELS "${CRS_PLATFORM};e2e")
endif()
