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
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velkaris_library(name SOURCES ... DEPS ...): the static library of one subsystem.
function(velkaris_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velkaris_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velkaris_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velkaris_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  velkaris_target_defaults(velkaris_${name})
endfunction()
