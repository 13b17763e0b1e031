# CPack pre-build script: signs the Windows program in the package's staging
# directory with Authenticode when a certificate is given through the
# environment (ZV_SIGN_PKCS12, ZV_SIGN_PASSWORD: tools/sign-exe); without
# one the package holds the unsigned program.
if("$ENV{ZV_SIGN_PKCS12}" STREQUAL "")
  message(STATUS "No signing certificate given (ZV_SIGN_PKCS12): the program stays unsigned")
else()
  file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/*.exe)
  if(NOT programs)
    message(FATAL_ERROR "No program to sign in ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_ZORVALT_SIGN_COMMAND} ${program} ${program}.signed
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Signing ${program} failed")
    endif()
    file(RENAME ${program}.signed ${program})
    message(STATUS "Signed ${program}")
  endforeach()
endif()
