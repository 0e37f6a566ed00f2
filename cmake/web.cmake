# Front-end build and the embedded asset table.
#
# web/ is built with npm (Vite, one build per page: web/tools/build-pages.mjs) into
# ${CMAKE_BINARY_DIR}/web/dist, with the list of what went into each page's script beside it
# (dist.modules.json, read by the page tests), and tools/pack-assets.mjs
# turns that output into ${CMAKE_BINARY_DIR}/generated/assets_table.cpp, compiled into the
# static library velmora_assets. `npm ci` runs only when node_modules is missing or the lock
# file changed; the build runs when a front-end source changes. Both npm steps hold a lock
# shared by all build trees of this source tree (cmake/web-npm.cmake).

find_program(VMR_NODE node REQUIRED)
find_program(VMR_NPM npm REQUIRED)

set(VMR_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(VMR_WEB_DIST "${CMAKE_BINARY_DIR}/web/dist")
set(VMR_WEB_STAMP "${CMAKE_BINARY_DIR}/web/dist.stamp")
set(VMR_WEB_INSTALLED "${VMR_WEB_DIR}/node_modules/.package-lock.json")
set(VMR_ASSETS_CPP "${CMAKE_BINARY_DIR}/generated/assets_table.cpp")

set(VMR_WEB_NPM "${CMAKE_COMMAND}" "-DWEB_DIR=${VMR_WEB_DIR}" "-DNPM=${VMR_NPM}")

add_custom_command(
  OUTPUT "${VMR_WEB_INSTALLED}"
  COMMAND ${VMR_WEB_NPM} -DMODE=install -P "${CMAKE_CURRENT_LIST_DIR}/web-npm.cmake"
  WORKING_DIRECTORY "${VMR_WEB_DIR}"
  DEPENDS "${VMR_WEB_DIR}/package-lock.json" "${VMR_WEB_DIR}/package.json" "${CMAKE_CURRENT_LIST_DIR}/web-npm.cmake"
  COMMENT "Installing the front end's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE VMR_WEB_SOURCES CONFIGURE_DEPENDS
  "${VMR_WEB_DIR}/src/*"
  "${VMR_WEB_DIR}/public/*")
list(APPEND VMR_WEB_SOURCES
  "${VMR_WEB_DIR}/index.html"
  "${VMR_WEB_DIR}/shell.html"
  "${VMR_WEB_DIR}/vite.config.ts"
  "${VMR_WEB_DIR}/tools/build-pages.mjs"
  "${VMR_WEB_DIR}/tsconfig.json"
  "${VMR_WEB_DIR}/package.json")

add_custom_command(
  OUTPUT "${VMR_WEB_STAMP}"
  COMMAND ${VMR_WEB_NPM} -DMODE=build "-DOUT_DIR=${VMR_WEB_DIST}" -P "${CMAKE_CURRENT_LIST_DIR}/web-npm.cmake"
  COMMAND "${CMAKE_COMMAND}" -E touch "${VMR_WEB_STAMP}"
  WORKING_DIRECTORY "${VMR_WEB_DIR}"
  DEPENDS ${VMR_WEB_SOURCES} "${VMR_WEB_INSTALLED}"
  COMMENT "Building the local pages (vite build)"
  VERBATIM)

add_custom_command(
  OUTPUT "${VMR_ASSETS_CPP}"
  COMMAND "${VMR_NODE}" "${PROJECT_SOURCE_DIR}/tools/pack-assets.mjs" "${VMR_WEB_DIST}" "${VMR_ASSETS_CPP}"
  DEPENDS "${VMR_WEB_STAMP}" "${PROJECT_SOURCE_DIR}/tools/pack-assets.mjs"
  COMMENT "Packing the local pages into the asset table"
  VERBATIM)

add_custom_target(velmora_web DEPENDS "${VMR_ASSETS_CPP}")

add_library(velmora_assets STATIC "${VMR_ASSETS_CPP}")
add_dependencies(velmora_assets velmora_web)
target_include_directories(velmora_assets PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_compile_features(velmora_assets PUBLIC cxx_std_20)

if(VMR_BUILD_TESTS)
  enable_testing()
  # Unit and page tests of the front end (Vitest, jsdom).
  add_test(NAME web_unit COMMAND "${VMR_NPM}" test WORKING_DIRECTORY "${VMR_WEB_DIR}")
  # Vitest runs its files on a worker per core; a loaded two-core box needs more than 5 minutes.
  set_tests_properties(web_unit PROPERTIES TIMEOUT 900 PROCESSORS 2 ENVIRONMENT "CI=true")
  # The built pages in Debian's Chromium, with a stand-in host bridge, in both schemes; the
  # views also against the simulated core (build/sim/vmr-core, found beside the pages' output).
  add_test(NAME web_pages
    COMMAND "${VMR_NODE}" --test tests-pages/pages.test.mjs tests-pages/views.test.mjs tests-pages/home-jobs-accounts.test.mjs
    WORKING_DIRECTORY "${VMR_WEB_DIR}")
  set_tests_properties(web_pages PROPERTIES TIMEOUT 600 PROCESSORS 2 ENVIRONMENT "VMR_WEB_DIST=${VMR_WEB_DIST}")
  # The pages' script integrity: a script one byte off the build's is refused.
  add_test(NAME web_integrity
    COMMAND "${VMR_NODE}" --test tests-pages/integrity.test.mjs
    WORKING_DIRECTORY "${VMR_WEB_DIR}")
  set_tests_properties(web_integrity PROPERTIES TIMEOUT 300 ENVIRONMENT "VMR_WEB_DIST=${VMR_WEB_DIST}")
  # The console fallback script (src/console/console_fallback.js) against a stand-in console.
  add_test(NAME web_console_script
    COMMAND "${VMR_NODE}" --test tests-pages/console-script.test.mjs
    WORKING_DIRECTORY "${VMR_WEB_DIR}")
  set_tests_properties(web_console_script PROPERTIES TIMEOUT 600)
endif()
