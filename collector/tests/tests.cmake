# Tests of the collector: the pure parts and the store in GoogleTest, the
# running service in Python drivers (real sockets, real SQLite files, the
# real sender on a pseudo-terminal, a real headless Chromium).
crs_add_test(collector_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdecode_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/cstore_tests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cpure_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/collect_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cgroup_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/cserve_tests.cpp
    LIBS crs_collect)

if(CRS_TESTS)
    # The running service over loopback sockets and private files.
    add_test(NAME collector_service
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/service.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_service PROPERTIES TIMEOUT 300 LABELS "${CRS_PLATFORM};e2e")

    # The real sender on a pseudo-terminal delivers to the collector; it
    # takes the sender's single-instance lock like every test that runs it.
    add_test(NAME collector_sender
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/sender.py
            --collector $<TARGET_FILE:crashcollect>
            --crashsend $<TARGET_FILE:crashsend>
            --mkreport $<TARGET_FILE:mkreport>)
    set_tests_properties(collector_sender PROPERTIES
        TIMEOUT 300 RESOURCE_LOCK crashsend_instance LABELS "${CRS_PLATFORM};e2e")

    # A real headless Chromium renders the pages; the screenshots stay in
    # the build tree.
    add_test(NAME collector_browser
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/browser.py
            --collector $<TARGET_FILE:crashcollect>
            --shots ${CMAKE_BINARY_DIR}/screenshots)
    set_tests_properties(collector_browser PROPERTIES TIMEOUT 300 LABELS "${CRS_PLATFORM};e2e;browser")
endif()

if(CRS_TESTS)
    # Symbol files uploaded to and loaded by the running service name the
    # frames of stored reports.
    add_test(NAME collector_symbols
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/symbols.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_symbols PROPERTIES TIMEOUT 120 LABELS "${CRS_PLATFORM};e2e")
endif()

# Triage states, spikes and webhooks: the pure parts, and the sending
# threads against real receivers on loopback.
crs_add_test(collector_alert_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctriage_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/cwebhook_tests.cpp
    LIBS crs_collect)

if(CRS_TESTS)
    # A receiver on loopback told of new groups and spikes by the running
    # service, across a restart while it is down.
    add_test(NAME collector_webhooks
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/webhooks.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_webhooks PROPERTIES TIMEOUT 120 LABELS "${CRS_PLATFORM};e2e")
    # Crash groups' states: the API with its token, a regression told
    # once, the page's forms against cross-site posts.
    add_test(NAME collector_triage
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/triage.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_triage PROPERTIES TIMEOUT 120 LABELS "${CRS_PLATFORM};e2e")
endif()

# The PostgreSQL store's parts that need no server.
crs_add_test(collector_pg_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cstore_pg_tests.cpp LIBS crs_cstore)

if(CRS_TESTS)
    # Three collectors on one PostgreSQL behind HAProxy, all started and
    # stopped by the script, in a network namespace of its own.
    add_test(NAME collector_multinode
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/multinode.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_multinode PROPERTIES TIMEOUT 600 LABELS "${CRS_PLATFORM};e2e;multinode")
endif()

if(CRS_TESTS)
    # The running service's store of symbol files: uploads by crashtool and
    # by hand, refusals, concurrent uploads, files put in the directory.
    add_test(NAME collector_symstore
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/symstore.py --exe $<TARGET_FILE:crashcollect>
            --crashtool $<TARGET_FILE:crashtool>)
    set_tests_properties(collector_symstore PROPERTIES TIMEOUT 180 LABELS "${CRS_PLATFORM};e2e")
endif()

if(CRS_TESTS)
    # Crash groups and the release view on the running service, on the
    # SQLite file and on a private PostgreSQL, with the same answers.
    add_test(NAME collector_groups
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/groups.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_groups PROPERTIES TIMEOUT 300 LABELS "${CRS_PLATFORM};e2e")

    # The web side under slow and many clients, with HAProxy in front of the
    # reports as shipped.
    add_test(NAME collector_webside
        COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/webside.py --exe $<TARGET_FILE:crashcollect>)
    set_tests_properties(collector_webside PROPERTIES TIMEOUT 120 LABELS "${CRS_PLATFORM};e2e")
endif()
