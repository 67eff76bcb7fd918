# Every dependency comes from a Debian package; scripts/install-deps installs them.
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)

find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIBRARY cjson REQUIRED)
add_library(dep::cjson UNKNOWN IMPORTED)
set_target_properties(dep::cjson PROPERTIES IMPORTED_LOCATION ${CJSON_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CJSON_INCLUDE_DIR})

find_path(JSONPARSER_INCLUDE_DIR json-parser/json.h REQUIRED)
find_library(JSONPARSER_LIBRARY jsonparser REQUIRED)
add_library(dep::jsonparser UNKNOWN IMPORTED)
set_target_properties(dep::jsonparser PROPERTIES IMPORTED_LOCATION ${JSONPARSER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${JSONPARSER_INCLUDE_DIR})

# upgrader links mbedTLS statically in the normal build.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/sha1.h REQUIRED)
find_library(MBEDCRYPTO_STATIC libmbedcrypto.a REQUIRED)
find_library(MBEDCRYPTO_SHARED mbedcrypto REQUIRED)
add_library(dep::mbedcrypto UNKNOWN IMPORTED)
if(DEVICE_STATIC_PROGRAMS)
  set(_mbed ${MBEDCRYPTO_STATIC})
else()
  set(_mbed ${MBEDCRYPTO_SHARED})
endif()
set_target_properties(dep::mbedcrypto PROPERTIES IMPORTED_LOCATION ${_mbed}
  INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
