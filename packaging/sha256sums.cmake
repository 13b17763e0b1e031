# CPack post-build script: writes SHA256SUMS in the package directory, one
# line per package (sha256sum's format): the packages just made, which
# CPack copies there after this script, and those already there. Both
# builds package into the same directory, so the file ends up naming the
# ZIP and the .deb, whichever came first.
set(sums_of "")
foreach(made IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${made} NAME)
  list(APPEND sums_of "${name}|${made}")
endforeach()
file(GLOB present ${CPACK_PACKAGE_DIRECTORY}/*.zip ${CPACK_PACKAGE_DIRECTORY}/*.deb)
foreach(package IN LISTS present)
  get_filename_component(name ${package} NAME)
  if(NOT "${sums_of}" MATCHES "(^|;)${name}\\|")
    list(APPEND sums_of "${name}|${package}")
  endif()
endforeach()
list(SORT sums_of)
set(sums "")
foreach(entry IN LISTS sums_of)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 path)
  file(SHA256 ${path} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
message(STATUS "SHA256SUMS written in ${CPACK_PACKAGE_DIRECTORY}")
