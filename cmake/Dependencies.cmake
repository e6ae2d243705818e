if(WIN32)
  # Every TU sees the Windows headers the same way: Windows 10 API, no min/max
  # macros, no winsock.h from windows.h (Asio needs winsock2.h), and mingw's
  # localtime_r/gmtime_r.
  add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS)
  # Asio's completion-port backend crashed under Wine (a timer reaching a
  # scheduler through a garbage pointer while a second io_context polled on the
  # same thread); the select reactor passes the same tests. Until a Windows
  # machine settles which side is at fault, the build uses the reactor.
  option(VELKARIS_WIN_IOCP "Use Asio's I/O completion port backend on Windows" OFF)
  if(NOT VELKARIS_WIN_IOCP)
    add_compile_definitions(BOOST_ASIO_DISABLE_IOCP)
  endif()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
