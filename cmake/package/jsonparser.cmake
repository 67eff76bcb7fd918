# json-parser ships no CMake package of its own.
if(NOT TARGET door_device::jsonparser)
  find_path(DOOR_DEVICE_JSONPARSER_INCLUDE_DIR json-parser/json.h)
  find_library(DOOR_DEVICE_JSONPARSER_LIBRARY jsonparser)
  if(NOT DOOR_DEVICE_JSONPARSER_INCLUDE_DIR OR NOT DOOR_DEVICE_JSONPARSER_LIBRARY)
    set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
      "${CMAKE_FIND_PACKAGE_NAME} needs json-parser (Debian package libjsonparser-dev), which was not found")
    set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
    return()
  endif()
  add_library(door_device::jsonparser UNKNOWN IMPORTED)
  set_target_properties(door_device::jsonparser PROPERTIES IMPORTED_LOCATION "${DOOR_DEVICE_JSONPARSER_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DOOR_DEVICE_JSONPARSER_INCLUDE_DIR}")
endif()
