# package_test.cmake - installs the build tree into a private prefix, then
# builds the example game against it twice, as a studio would: with the
# CMake package and with pkg-config; natively the CMake-built game is
# crashed once to show the capture works from the package (its crash log
# gets the entry, the missing sender notwithstanding).
#
#   cmake -DBUILD=<build tree> -DSOURCE=<source tree> -DWORK=<empty dir>
#         [-DTOOLCHAIN=<file>] [-DCC=<c compiler>] -P package_test.cmake
cmake_minimum_required(VERSION 3.22)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    TIMEOUT 300)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    message(STATUS "ok: ${what}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)
run("install into ${prefix}" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f include/crashsend/crashcatch/crashcatch.h include/crashsend/crashrec/crashmap.h
          lib/cmake/crashsend/crashsendConfig.cmake lib/pkgconfig/crashsend.pc)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "the install lacks ${f}")
    endif()
endforeach()

set(args -S ${SOURCE}/examples/package -B ${WORK}/build
    -Dcrashsend_DIR=${prefix}/lib/cmake/crashsend
    -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run("configure the game with find_package(crashsend)" ${CMAKE_COMMAND} ${args})
run("build the game" ${CMAKE_COMMAND} --build ${WORK}/build)

# pkg-config: the game's two sources compiled and linked by hand.
foreach(what cflags libs)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
                            pkg-config --${what} crashsend
        RESULT_VARIABLE rc OUTPUT_VARIABLE ${what} OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config knows no crashsend in ${prefix}")
    endif()
    separate_arguments(${what} UNIX_COMMAND "${${what}}")
endforeach()
run("compile crashgame.c with pkg-config's flags"
    ${CC} -c ${SOURCE}/examples/crashgame.c -o ${WORK}/crashgame.o ${cflags})
run("compile crashgame_cxx.cpp" ${CXX} -c ${SOURCE}/examples/crashgame_cxx.cpp -o ${WORK}/cxx.o)
run("link the game with pkg-config's libraries"
    ${CXX} ${WORK}/crashgame.o ${WORK}/cxx.o -o ${WORK}/crashgame-pc${EXE_SUFFIX} ${libs})

if(NOT TOOLCHAIN)
    # The package's game crashes and counts the crash in its log.
    set(log ${WORK}/crash.log)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=handle_segv=0:detect_leaks=0"
                            ${WORK}/build/crashgame --crash null --host 127.0.0.1 --port 4711
                            --sender ${WORK}/no-sender --log ${log}
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(rc EQUAL 0 OR rc EQUAL 2 OR NOT EXISTS ${log})
        message(FATAL_ERROR "the package's game did not capture its crash (${rc})")
    endif()
    file(SIZE ${log} size)
    if(size LESS 12)
        message(FATAL_ERROR "the package's game left a crash log of ${size} bytes")
    endif()
    message(STATUS "ok: the package's game captured its crash (${rc}), log of ${size} bytes")
endif()
