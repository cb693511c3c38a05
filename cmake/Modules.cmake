# duvaz_module(<name> [DEPS <targets>...] [SYSTEM_LIBS <libs>...])
#
# Declares the static library of the module in the current folder: every .cpp/.c file except
# *_test.cpp, *_bench.cpp and *_fuzz.cpp. Files named *_test.cpp form one GoogleTest program,
# <name>_test, whose cases CTest discovers when it runs them (below Duvaz/, with the main of
# duvaz_test_main). Include paths are rooted at Source/ and at the repository top, so code includes
# "System/Thread/Thread.h" or "Duvaz/Resource/Resource.h".
function(duvaz_module name)
  cmake_parse_arguments(MOD "" "" "DEPS;SYSTEM_LIBS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)

  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR}/Source ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${MOD_DEPS} ${MOD_SYSTEM_LIBS} Threads::Threads)

  if(tests)
    # The agent's programs report usage: their tests start from a main that sends it to 127.0.0.1.
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/Duvaz/" in_agent)
    if(in_agent EQUAL 0)
      set(test_main duvaz_test_main)
    else()
      set(test_main GTest::gtest_main)
    endif()
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${MOD_TEST_DEPS} GTest::gtest GTest::gmock ${test_main})
    duvaz_discover_tests(${name}_test ${tests})
  endif()
endfunction()

# duvaz_discover_tests(<program> <test sources>...)
#
# Lets CTest discover the cases of a GoogleTest program when it runs them. A program whose cases
# look at who runs them (the superuser skips or passes what a user may not do) is labelled "user"
# and joins the target duvaz_user_tests: CI builds those and runs them again as a normal user.
function(duvaz_discover_tests program)
  set(labels "")
  foreach(test_source ${ARGN})
    file(STRINGS ${test_source} asks_who REGEX "geteuid|getuid|IsRoot|IsRunningAsRoot|EffectiveUserId")
    if(asks_who)
      set(labels user)
      set_property(GLOBAL APPEND PROPERTY DUVAZ_USER_TEST_PROGRAMS ${program})
      break()
    endif()
  endforeach()
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()
