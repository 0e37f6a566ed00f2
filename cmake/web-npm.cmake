# Runs one npm step of the front end under a lock shared by every build tree of this source
# tree, so that two builds never install and build web/ at the same time.
#
#   cmake -DWEB_DIR=<web> -DNPM=<npm> -DMODE=install -P web-npm.cmake
#   cmake -DWEB_DIR=<web> -DNPM=<npm> -DMODE=build -DOUT_DIR=<dist> -P web-npm.cmake
#
# install: `npm ci` when node_modules is missing or older than package.json / package-lock.json
# (checked again under the lock, so a tree that another build just installed is left alone).
# build: `npm run build` into OUT_DIR.
cmake_minimum_required(VERSION 3.25)

set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp "/tmp")
endif()
file(REAL_PATH "${WEB_DIR}" real_web_dir)
string(SHA1 key "${real_web_dir}")
set(lock "${tmp}/velmora-web-${key}.lock")
file(LOCK "${lock}" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "could not lock ${lock}: ${lock_result}")
endif()

if(MODE STREQUAL "install")
  set(marker "${WEB_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${marker}"
     OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${marker}"
     OR "${WEB_DIR}/package.json" IS_NEWER_THAN "${marker}")
    # --prefer-offline: packages already in npm's cache are taken from there, so a machine
    # with a warm cache installs without the registry.
    execute_process(COMMAND "${NPM}" ci --prefer-offline --no-audit --no-fund
      WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (${rc})")
    endif()
  endif()
  file(TOUCH "${marker}")
elseif(MODE STREQUAL "build")
  execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
    WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${WEB_DIR} (${rc})")
  endif()
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
