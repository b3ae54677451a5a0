# Third-party libraries the daemons link, as imported targets:
#   kiv::paho    Paho MQTT C, synchronous client (libpaho-mqtt3c)
#   kiv::cjson   cJSON
#   kiv::crypto  OpenSSL's libcrypto (MD5)
#   kiv::curl    libcurl (FTP, SFTP)
# Plain find_library/find_path, so the same lookup serves the host build and
# the mipsel cross build (whose toolchain file points the search at its sysroot).

function(kiv_import_library target library header)
  string(MAKE_C_IDENTIFIER ${target} var)
  find_library(${var}_LIBRARY NAMES ${library})
  find_path(${var}_INCLUDE_DIR NAMES ${header})
  if(NOT ${var}_LIBRARY OR NOT ${var}_INCLUDE_DIR)
    message(FATAL_ERROR "${target}: lib${library} or ${header} not found (run scripts/setup.sh)")
  endif()
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${var}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${${var}_INCLUDE_DIR})
endfunction()

kiv_import_library(kiv::paho paho-mqtt3c MQTTClient.h)
kiv_import_library(kiv::cjson cjson cjson/cJSON.h)
kiv_import_library(kiv::crypto crypto openssl/md5.h)
kiv_import_library(kiv::curl curl curl/curl.h)
