# Applied to every target of the project through velkaris_target_defaults().
function(velkaris_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(VELKARIS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(VELKARIS_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug info made this
  # build's programs twice the size of the normal build's.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# Linked programs keep their debug sections compressed: the two test builds
# together otherwise take close to 10 GB, and a full disk has failed test runs.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" VELKARIS_LINKER_COMPRESSES_DEBUG)
if(VELKARIS_LINKER_COMPRESSES_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# velkaris_library(name SOURCES ... DEPS ...): the static library of one subsystem.
function(velkaris_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velkaris_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velkaris_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velkaris_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  velkaris_target_defaults(velkaris_${name})
endfunction()
