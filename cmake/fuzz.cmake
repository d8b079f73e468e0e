# fuzz.cmake - the registration of libFuzzer targets, included by the
# top-level file before any folder so that every folder may add its own.
#
# crs_add_fuzz(NAME SOURCES a.cpp ... LIBS x y)
# builds fuzz_NAME into build/fuzz/fuzz/ and registers it, with its seed
# corpus fuzz/corpus/NAME/, in the list that scripts/fuzz.sh reads
# (build/fuzz/fuzz/targets.txt: one "NAME executable corpus" line each).

set(CRS_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz)
set(CRS_FUZZ_LIST ${CRS_FUZZ_BIN}/targets.txt)
set(CRS_FUZZ_CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus)
file(WRITE ${CRS_FUZZ_LIST} "")

function(crs_add_fuzz name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    set(exe fuzz_${name})
    add_executable(${exe} ${F_SOURCES})
    target_link_libraries(${exe} PRIVATE ${F_LIBS})
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${exe} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CRS_FUZZ_BIN}
        CRS_FUZZ_CORPUS ${CRS_FUZZ_CORPUS}/${name})
    file(APPEND ${CRS_FUZZ_LIST} "${name} ${CRS_FUZZ_BIN}/${exe} ${CRS_FUZZ_CORPUS}/${name}\n")
endfunction()
