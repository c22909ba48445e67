# The test build's own release service: a P-256 key pair made with openssl in
# the build folder (never in the sources) and a fixed loopback port where the
# end-to-end test serves releases. A build that names its own service keeps it.
set(VELDRA_E2E_RELEASE_PORT 47613 CACHE STRING "Loopback port of the end-to-end tests' release host")
set(VELDRA_E2E_RELEASE_KEY "")
set(test_key_dir ${CMAKE_BINARY_DIR}/release-test-key)
set(test_private ${test_key_dir}/private.pem)
set(test_public ${test_key_dir}/public.pem)
if(NOT EXISTS ${test_private} OR NOT EXISTS ${test_public})
  find_program(VELDRA_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${test_key_dir})
  execute_process(COMMAND ${VELDRA_OPENSSL} ecparam -name prime256v1 -genkey -noout -out ${test_private}
                  RESULT_VARIABLE made)
  if(made EQUAL 0)
    execute_process(COMMAND ${VELDRA_OPENSSL} ec -in ${test_private} -pubout -out ${test_public}
                    RESULT_VARIABLE made ERROR_QUIET)
  endif()
  if(NOT made EQUAL 0)
    file(REMOVE ${test_private} ${test_public})
    message(FATAL_ERROR "openssl could not make the test release key")
  endif()
  file(CHMOD ${test_private} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(NOT VELDRA_RELEASE_BASE_URL AND NOT VELDRA_RELEASE_PUBLIC_KEY)
  # Plain variables: they shadow the empty cache entries for this build only.
  set(VELDRA_RELEASE_BASE_URL http://127.0.0.1:${VELDRA_E2E_RELEASE_PORT})
  set(VELDRA_RELEASE_PUBLIC_KEY ${test_public})
endif()
if(VELDRA_RELEASE_BASE_URL STREQUAL "http://127.0.0.1:${VELDRA_E2E_RELEASE_PORT}"
   AND VELDRA_RELEASE_PUBLIC_KEY STREQUAL "${test_public}")
  set(VELDRA_E2E_RELEASE_KEY ${test_private})
endif()
