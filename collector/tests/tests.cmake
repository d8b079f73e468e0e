# Tests of the collector: the pure parts and the store in GoogleTest, the
# running service in Python drivers (real sockets, real SQLite files, the
# real sender on a pseudo-terminal, a real headless Chromium).
crs_add_test(collector_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdecode_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/cstore_tests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cpure_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/collect_fixture.cpp
    LIBS crs_collect)
