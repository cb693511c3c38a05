# duvaz_fuzz(<name> SOURCES <files>... [DEPS <targets>...] CORPUS <folder>)
#
# Declares a libFuzzer target. It exists only in a fuzz tree (DUVAZ_FUZZ=ON with clang), where every
# library is built with coverage instrumentation and the sanitizers, so a target may link the module
# libraries it exercises. Each target is listed with its seed corpus (a folder relative to the
# current source folder) in ${CMAKE_BINARY_DIR}/fuzz-targets.txt, which scripts/fuzz reads.
function(duvaz_fuzz name)
  cmake_parse_arguments(FUZZ "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT DUVAZ_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT FUZZ_SOURCES OR NOT FUZZ_CORPUS)
    message(FATAL_ERROR "duvaz_fuzz(${name}): SOURCES and CORPUS are required")
  endif()
  add_executable(${name} ${FUZZ_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Source ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${FUZZ_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY DUVAZ_FUZZ_TARGETS
               "${name}\t$<TARGET_FILE:${name}>\t${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_CORPUS}")
  add_dependencies(duvaz_fuzz_all ${name})
endfunction()
