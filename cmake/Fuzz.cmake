# libFuzzer targets. Every object of the build gets coverage instrumentation
# and the sanitizers; each target is registered as a test that runs it for
# ORVIX_FUZZ_SECONDS on its seed corpus (new inputs go to a folder in the
# build tree, findings to <build>/findings). A finding fails the test.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVIX_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
set(ORVIX_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs as a test")
enable_testing()

# orvix_add_fuzzer(name SOURCES ... LIBS ... CORPUS dir)
function(orvix_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work} ${CMAKE_BINARY_DIR}/findings)
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ORVIX_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=2048
                   -artifact_prefix=${CMAKE_BINARY_DIR}/findings/${name}- ${work} ${F_CORPUS})
endfunction()
