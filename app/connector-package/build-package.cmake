# Builds the connector package: stages the server, its manifest and its node modules in STAGE and zips
# them into OUT. Node modules come from `npm ci` when the stage has none for this lock file; a copy
# already in the stage (or in SRC, from a developer's `npm install`) is used without the network.
#   cmake -DSRC=<package sources> -DSTAGE=<folder> -DOUT=<file.mcpb> [-DNPM=<npm>] -P build-package.cmake
foreach(v SRC STAGE OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build-package: ${v} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${STAGE}/server")
foreach(f manifest.json package.json package-lock.json server/index.js)
  file(COPY_FILE "${SRC}/${f}" "${STAGE}/${f}" ONLY_IF_DIFFERENT)
endforeach()

file(SHA256 "${SRC}/package-lock.json" lock_hash)
set(stamp "${STAGE}/node_modules/.talvora-lock")
set(have "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" have)
endif()
if(NOT have STREQUAL lock_hash)
  file(REMOVE_RECURSE "${STAGE}/node_modules")
  if(EXISTS "${SRC}/node_modules/@modelcontextprotocol/sdk/package.json")
    file(COPY "${SRC}/node_modules" DESTINATION "${STAGE}")
  else()
    if(NOT NPM)
      message(FATAL_ERROR "build-package: npm is needed to fetch the connector's node modules")
    endif()
    execute_process(COMMAND "${NPM}" ci --omit=dev --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "build-package: npm ci failed (${rc}); the npm registry is needed once")
    endif()
  endif()
  file(WRITE "${stamp}" "${lock_hash}")
endif()

get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
set(tmp "${OUT}.part")
file(REMOVE "${tmp}")
# Files only, no folder entries: some unpackers of these packages take a folder entry for a file.
# Command links of node_modules/.bin are not needed to run the server.
file(GLOB_RECURSE files RELATIVE "${STAGE}" LIST_DIRECTORIES false
  "${STAGE}/server/*" "${STAGE}/node_modules/*")
list(FILTER files EXCLUDE REGEX "^node_modules/(\\.bin/|\\.talvora-lock$)")
list(SORT files)
set(list_file "${STAGE}/.package-files")
list(JOIN files "\n" text)
file(WRITE "${list_file}" "manifest.json\npackage.json\npackage-lock.json\n${text}\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${tmp}" --format=zip "--files-from=${list_file}"
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build-package: zipping the package failed (${rc})")
endif()
file(RENAME "${tmp}" "${OUT}")
