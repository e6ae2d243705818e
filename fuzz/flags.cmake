# Included before the libraries when VELKARIS_BUILD_FUZZ is on, so the code a
# target reaches is instrumented too, not only the target.
#
# With clang the targets are libFuzzer programs under ASan and UBSan (UB stops
# the run, so the fuzzer reports it as a crash). Other compilers have no
# libFuzzer: there each target is linked with fuzz/replay.cc and runs the
# inputs it is given once, so the option never breaks a build and the seeds
# still run as regression inputs. scripts/fuzz.sh builds and runs the clang form.
include(CheckCXXSourceCompiles)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VELKARIS_FUZZ_LIBFUZZER ON)
  # clang before 19 with libstdc++ 12 hides std::expected: the header asks for
  # a __cpp_concepts clang does not claim yet, though it implements what the
  # header uses.
  set(velkaris_expected_probe "#include <expected>\nint main() { std::expected<int, int> e = 1; return *e - 1; }")
  check_cxx_source_compiles("${velkaris_expected_probe}" VELKARIS_FUZZ_HAS_EXPECTED)
  if(NOT VELKARIS_FUZZ_HAS_EXPECTED)
    set(velkaris_concepts -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
    set(CMAKE_REQUIRED_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined")
    check_cxx_source_compiles("${velkaris_expected_probe}" VELKARIS_FUZZ_HAS_EXPECTED_RAISED)
    unset(CMAKE_REQUIRED_FLAGS)
    if(NOT VELKARIS_FUZZ_HAS_EXPECTED_RAISED)
      message(FATAL_ERROR "fuzz build: ${CMAKE_CXX_COMPILER} cannot use std::expected with this standard library")
    endif()
    add_compile_options(${velkaris_concepts})
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
else()
  set(VELKARIS_FUZZ_LIBFUZZER OFF)
  message(STATUS "fuzz targets: ${CMAKE_CXX_COMPILER_ID} has no libFuzzer; they are built to replay inputs "
                 "(scripts/fuzz.sh fuzzes with clang)")
endif()
