# Builds the application folder and writes its manifest: every shipped file
# with its SHA-256, in the compact form the program writes.
#
# The folder is not wiped: it may hold a data home and programs a user put
# into resources/runtime. Only the files the previous manifest lists (what an
# earlier assembly shipped) are removed before the new ones are copied in.
get_filename_component(executable_name ${EXECUTABLE} NAME)
get_filename_component(module_name ${DESKTOP_MODULE} NAME)
set(manifest ${APP_DIR}/resources/app.manifest.json)

if(EXISTS ${manifest})
  file(READ ${manifest} previous)
  string(JSON count ERROR_VARIABLE unreadable LENGTH "${previous}" files)
  if(NOT unreadable AND count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON path ERROR_VARIABLE bad GET "${previous}" files ${i} path)
      # Written by this script, but never trusted to reach outside the folder.
      if(bad OR path STREQUAL "" OR IS_ABSOLUTE "${path}" OR path MATCHES "(^|/)\\.\\.?(/|$)" OR path MATCHES "\\\\")
        continue()
      endif()
      file(REMOVE ${APP_DIR}/${path})
    endforeach()
  endif()
  file(REMOVE ${manifest})
endif()

file(MAKE_DIRECTORY ${APP_DIR}/resources/runtime ${APP_DIR}/resources/dist ${APP_DIR}/lib)
file(COPY ${EXECUTABLE} DESTINATION ${APP_DIR})
file(COPY ${DESKTOP_MODULE} DESTINATION ${APP_DIR}/lib)
file(COPY ${SOURCE_DIR}/README.txt DESTINATION ${APP_DIR})
file(COPY ${SOURCE_DIR}/resources/ DESTINATION ${APP_DIR}/resources)

# The manifest names what was shipped, never what else the folder holds.
file(GLOB_RECURSE resources RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false ${SOURCE_DIR}/resources/*)
set(files ${executable_name} lib/${module_name} README.txt ${resources})
list(REMOVE_ITEM files resources/app.manifest.json)
list(SORT files)
set(entries "")
foreach(f IN LISTS files)
  file(SHA256 ${APP_DIR}/${f} digest)
  if(entries)
    string(APPEND entries ",")
  endif()
  string(APPEND entries "{\"path\":\"${f}\",\"sha256\":\"${digest}\"}")
endforeach()
file(WRITE ${manifest} "{\"files\":[${entries}],\"version\":\"${VERSION}\"}")
