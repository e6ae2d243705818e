# The page, built by npm and compiled into the program as byte arrays.
#
#   include(${CMAKE_SOURCE_DIR}/frontend/embed.cmake)
#   velkaris_embed_frontend(velkaris_page_assets)
#   target_link_libraries(<consumer> PRIVATE velkaris_page_assets)
#
# The consumer includes "page_assets.h" (namespace velkaris::shell).
# With VELKARIS_BUILD_FRONTEND on, the build runs `npm run build` into the build tree
# whenever a source of the page changes; off, it embeds a prebuilt frontend/dist.

option(VELKARIS_BUILD_FRONTEND "Build the page with npm when its sources change" ON)

set(VELKARIS_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR})

function(velkaris_embed_frontend target)
  if(TARGET ${target})
    return()
  endif()
  set(src ${VELKARIS_FRONTEND_DIR})
  set(work ${CMAKE_BINARY_DIR}/frontend)
  set(gen ${work}/page_assets.cc)

  if(VELKARIS_BUILD_FRONTEND)
    find_program(VELKARIS_NPM npm REQUIRED)
    set(dist ${work}/dist)
    file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${src}/src/*)
    set(page_inputs ${page_sources} ${src}/index.html ${src}/vite.config.ts ${src}/tsconfig.json
        ${src}/package.json ${src}/package-lock.json)
    add_custom_command(
      OUTPUT ${work}/dist.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${CMAKE_COMMAND} -E env --unset=NODE_OPTIONS
              ${VELKARIS_NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
      COMMAND ${CMAKE_COMMAND} -E touch ${work}/dist.stamp
      WORKING_DIRECTORY ${src}
      DEPENDS ${page_inputs}
      COMMENT "Building the page with npm"
      VERBATIM)
    set(dist_dep ${work}/dist.stamp)
  else()
    set(dist ${src}/dist)
    if(NOT EXISTS ${dist}/index.html)
      message(FATAL_ERROR "VELKARIS_BUILD_FRONTEND is off and ${dist} holds no built page")
    endif()
    file(GLOB_RECURSE dist_dep CONFIGURE_DEPENDS ${dist}/*)
  endif()

  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DDIST=${dist} -DOUT=${gen} -P ${src}/embed/generate.cmake
    DEPENDS ${dist_dep} ${src}/embed/generate.cmake
    COMMENT "Embedding the page"
    VERBATIM)

  add_library(${target} STATIC ${gen})
  target_include_directories(${target} PUBLIC ${src}/embed)
  velkaris_target_defaults(${target})
  set_property(TARGET ${target} PROPERTY VELKARIS_PAGE_DIST ${dist})
endfunction()
